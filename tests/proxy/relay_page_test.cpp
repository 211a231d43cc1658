// Relay pages turned back into subscription text.
#include "proxy/relay_page.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/subscription_relay.h"

namespace {

const std::string kLink = "vless://11111111-2222-3333-4444-555555555555@example.com:443?security=tls#Node";

std::string extract(const std::string &page, RelayExtraction &found) {
  int size = relay_page_extract(page.data(), page.size(), nullptr, 0, &found);
  if (size < 0) return relay_extract_error_text(size);
  std::string text(size_t(size) + 1, '\0');
  EXPECT_EQ(relay_page_extract(page.data(), page.size(), text.data(), text.size(), &found), size);
  text.resize(size_t(size));
  return text;
}

TEST(RelayPage, TiersAndFailures) {
  struct row {
    const char *what;
    std::string page;
    std::string text;
    int tier;
  } rows[] = {
      {"links in a pre block", "<!DOCTYPE html><html><body><pre>" + kLink + "</pre><div>other</div></body></html>",
       kLink + "\n", RELAY_TIER_BLOCK},
      {"links in divs among web addresses",
       "<html><body><div>https://example.com/about</div><div>vless://11111111-2222-3333-4444-555555555555@"
       "example.com:443<br>?security=tls#Node</div></body></html>",
       kLink + "\n", RELAY_TIER_BODY},
      {"plain text", kLink + "\n", kLink + "\n", RELAY_TIER_PLAIN},
      {"script and translate=no content dropped",
       "<html><script>vless://x@y:1#s</script><span translate=\"no\">ss://a@b:1#n</span><p>" + kLink + "</p></html>",
       kLink + "\n", RELAY_TIER_BODY},
      {"captcha", "<html><body>Please solve the CAPTCHA</body></html>",
       "no subscription data found, page looks like a captcha challenge", 0},
      {"only web addresses", "<html><body><a href=\"x\">https://example.com/page</a></body></html>",
       "no subscription data found", 0},
      {"gzip", std::string("\x1f\x8b\x08\x00", 4), "input looks compressed", 0},
      {"empty", "", "input is empty", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    RelayExtraction found;
    EXPECT_EQ(extract(r.page, found), r.text);
    if (r.tier) {
      EXPECT_EQ(found.tier, r.tier);
      EXPECT_EQ(found.kind, 1);
      EXPECT_EQ(found.entries, 1u);
    }
  }
}

TEST(RelayPage, CharacterReferences) {
  EXPECT_EQ(relay_html_to_text("a&amp b&hellip c&hellip; &#x41;&#66; &#xD800; &lt;", 50), "a& b&hellip c\xE2\x80\xA6 AB &#xD800; <");
}

TEST(RelayPage, RelayHostBodiesOnly) {
  std::string page = "<!doctype html><html><body><pre>" + kLink + "</pre></body></html>";
  std::string body = page, error;
  EXPECT_EQ(subscription_extract_relay_page("https://provider.example/sub", &body, nullptr, &error), 0);
  EXPECT_EQ(body, page);
  std::string relay = std::string("https://") + SUBSCRIPTION_RELAY_HOST + "/translate?url=x";
  EXPECT_EQ(subscription_extract_relay_page(relay.c_str(), &body, nullptr, &error), 0);
  EXPECT_EQ(body, kLink + "\n");
  body = "plain text, not a page";
  EXPECT_EQ(subscription_extract_relay_page(relay.c_str(), &body, nullptr, &error), 0);
  EXPECT_EQ(body, "plain text, not a page");
  body = "<html><body>captcha</body></html>";
  EXPECT_EQ(subscription_extract_relay_page(relay.c_str(), &body, nullptr, &error), 611);
  EXPECT_EQ(error, "Yandex Translate subscription extraction failed: no subscription data found, page looks like a "
                   "captcha challenge");
}

}  // namespace
