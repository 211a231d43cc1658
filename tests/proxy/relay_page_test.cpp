// Relay pages turned back into subscription text.
#include "proxy/relay_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "core/base64.h"
#include "platform/work_count.h"
#include "proxy/subscription_relay.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                                         void (*on_free)(const volatile void *));
#endif

namespace {

const std::string kLink = "vless://11111111-2222-3333-4444-555555555555@example.com:443?security=tls#Node";

std::string extract(const std::string &page, RelayExtraction &found) {
  std::string text;
  int size = relay_page_extract(page, &text, &found);
  if (size < 0) return relay_extract_error_text(size);
  EXPECT_EQ(size_t(size), text.size());
  EXPECT_EQ(found.length, text.size());
  return text;
}

std::string html_to_text(const std::string &page) {
  RelayTextBuffer text("text");
  relay_html_to_text(page, text);
  return text.text;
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
      {"a block in the quoted value of a self-closing pre",
       "<html><body><pre title=\"<pre>" + kLink + "</pre>\"/></body></html>", kLink + "\n", RELAY_TIER_BLOCK},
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

// A dropped element ends at the close that balances it, wherever that
// stands: raw tags count inside comments and quoted values too, nested ones
// of the same name are counted, names match in any letter case, one left
// open is read as ordinary tags, and an element dropped inside one kept
// from translation ends with it.
TEST(RelayPage, DroppedElementsEndWhereTheirCloseStands) {
  struct row {
    const char *page;
    const char *text;
  } rows[] = {
      {"a<span translate=no>b<span>c</span>d</span>e", "a\ne"},
      {"a<b translate=no>x<b translate=no>y</b>z", "ax\nz"},
      {"a<SPAN translate=no>b<span>c</Span>d</sPaN>e", "a\ne"},
      {"<a1 translate=no><a2 translate=no><a3 translate=no><a4 translate=no><a5 translate=no><a6 translate=no>"
       "<a7 translate=no><a8 translate=no><a9 translate=no><a10 translate=no>x</A10>y</A1>z",
       "\nz"},
      {"<div translate=no title=\"</div>\">x</div>y", "\ny"},
      {"<i translate=no>x<!-- </i> -->y", "\n -->y"},
      {"<select>x<b translate=no>y</select>z", "\nz"},
      {"<b translate=no><head></b>x<b translate=no><head></b>y</head z=\"", "\nx\ny"},
      {"<head><title>t</title>x<p>y", "\nt\nx\ny"},
      {"x<script>a<p>b", "x\n"},
  };
  for (const row &r : rows) EXPECT_EQ(html_to_text(r.page), r.text) << r.page;
}

TEST(RelayPage, CharacterReferences) {
  EXPECT_EQ(html_to_text("a&amp b&hellip c&hellip; &#x41;&#66; &#xD800; &lt;"), "a& b&hellip c\xE2\x80\xA6 AB &#xD800; <");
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

std::string links_of_size(size_t size, const std::string &line_end = "\n") {
  std::string text;
  while (text.size() < size) text += kLink + line_end;
  return text;
}

// Every text of the extraction asks for its memory: each page below is
// refused at one stage, which the result names, and is extracted once the
// memory is there.
TEST(RelayPage, ARefusalNamesTheTextItWasFor) {
  constexpr size_t kPage = size_t(256) << 10;
  constexpr size_t kFirstBuffers = kPage * 3 / 4;  // the half-page buffers fit, no whole page does
  std::string blocks = "<html><body>", divs = "<html><body>";
  while (blocks.size() < kPage) blocks += "<pre>" + links_of_size(4096) + "</pre>";
  while (divs.size() < kPage) divs += "<div>" + kLink + "</div>\n";
  const std::string pre = "<html><body><pre>" + links_of_size(kPage) + "</pre></body></html>";
  std::string left_open = "<html><body>";
  while (left_open.size() < kPage) left_open += "<span translate=no>x";
  left_open += "<p>" + kLink + "</p>";
  std::string wrapped = kLink + "\n";
  while (wrapped.size() < kPage) wrapped += std::string(63, 'w') + "\n";
  struct row {
    const char *what;
    std::string page;
    size_t granted;
    const char *refused;
  } rows[] = {
      {"the text rebuilt from the page, at once", pre, kPage / 4, "the subscription text rebuilt from the page"},
      {"one pre block converted", pre, kFirstBuffers, "a block of the page converted to text"},
      {"the text rebuilt from many blocks", blocks, kFirstBuffers, "the subscription text rebuilt from the page"},
      {"the page converted whole", divs, kFirstBuffers, "the page converted to text"},
      {"a Base64 text decoded", base64_encode(links_of_size(kPage * 3 / 4)), kPage * 5 / 8, "the Base64 text decoded"},
      {"CR LF line ends", links_of_size(kPage, "\r\n"), kFirstBuffers, "a copy of the text with its line ends unified"},
      {"a link wrapped over many lines", wrapped, kFirstBuffers, "an entry joined from wrapped lines"},
      {"translate=no elements left open", left_open, kFirstBuffers, "the elements of the page left open"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    RelayExtraction found;
    std::string text;
    {
      alloc_refusal_scope refused(r.granted);
      EXPECT_EQ(relay_page_extract(r.page, &text, &found), RELAY_EXTRACT_NO_MEMORY);
    }
    EXPECT_STREQ(found.refused ? found.refused : "(none)", r.refused);
    EXPECT_GT(relay_page_extract(r.page, &text, &found), 0);
    EXPECT_EQ(found.kind, RELAY_KIND_URI_LIST);
  }
}

std::string repeated(const std::string &piece, size_t size) {
  std::string page = "<html><body>";
  while (page.size() < size) page += piece;
  return page;
}

// The work the extraction of a page counts (each byte it examines, each
// time it examines it).
uint64_t extraction_work(const std::string &page) {
  const work_meter meter(work_reader::relay_page);
  std::string text;
  RelayExtraction found;
  relay_page_extract(page, &text, &found);
  return meter.units();
}

// Elements left open or closed far away, tags inside one another's quoted
// values, a close whose attributes run to the page's end behind the close of
// a translate=no element around each dropped one (one page per dropped
// element kind): the page is still read a bounded number of times. Each
// shape once cost a search or a scan to the page's end per element (hours
// for a large page); each counts about the work a page of links of the same
// size does.
TEST(RelayPage, CraftedPagesCostWhatBenignOnesDo) {
  static_assert(WORK_COUNTED, "the tests are built with the work counters");
  constexpr size_t kSize = size_t(256) << 10;
  std::string nested = "<html><body>", closes;
  for (size_t k = 0; nested.size() + closes.size() < kSize; k++) {
    nested += "<a" + std::to_string(k) + " translate=no>";
    closes = "</a" + std::to_string(k) + "\"=\"" + closes;
  }
  std::vector<std::string> crafted = {
      repeated("<pre>x<div>", kSize),
      repeated("<head>", kSize),
      repeated("<span translate=no>x", kSize),
      repeated("<a\"=\"", kSize),
      repeated("<pre\"=\"", kSize) + "\"/>",
      nested + closes,
  };
  for (const char *drop : {"head", "script", "style", "noscript", "svg", "template", "select"}) {
    const std::string page = repeated(std::string("<b translate=no><") + drop + "></b>", kSize / 2);
    crafted.push_back(page + "</" + drop + " a=\"" + std::string(kSize - page.size(), 'x'));
  }
  const uint64_t benign = extraction_work(repeated("<div>" + kLink + "</div>\n", kSize));
  for (const std::string &page : crafted) EXPECT_LE(extraction_work(page), 2 * benign) << page.substr(0, 60);
}

#if defined(__SANITIZE_ADDRESS__)
// The largest block the heap hands out while the work runs (the sanitizer's
// allocator reports every block).
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void note_block(const volatile void *, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void note_free(const volatile void *) {}

size_t largest_block_of(const std::function<void()> &work) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(note_block, note_free) != 0;
  EXPECT_TRUE(installed);
  g_largest = 0;
  g_watching = true;
  work();
  g_watching = false;
  return g_largest;
}
#endif

// A tag left open at the start of a page runs to the next "<": it is read
// where it stands, so the page costs no copy of its size.
TEST(RelayPage, AnUnclosedTagIsReadInPlace) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string open_tag = "<div class=a " + std::string(size_t(4) << 20, 'x');
  const std::string page = "<html><body>" + open_tag + "<p>" + kLink + "</p></body></html>";
  RelayExtraction found;
  std::string text;
  int size = 0;
  size_t largest = largest_block_of([&] { size = relay_page_extract(page, &text, &found); });
  EXPECT_EQ(size, int(kLink.size() + 1));
  EXPECT_EQ(text, kLink + "\n");
  EXPECT_EQ(found.tier, RELAY_TIER_BODY);
  // The half-page buffers the text is converted and rebuilt in, nothing larger.
  EXPECT_LE(largest, page.size() / 2 + 512);
#else
  GTEST_SKIP() << "the block sizes are watched through the sanitizer's allocator";
#endif
}

}  // namespace
