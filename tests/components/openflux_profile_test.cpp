// OpenFlux profiles from import links and self-hosted fields: what each
// transport requires, and which links are refused before any JSON is read.
#include "components/openflux_profile.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "config/section_record.h"
#include "core/base64.h"

namespace {

std::string link_of(const std::string &json) { return "openflux://import?data=" + base64_encode(json, true, false); }

struct built {
  int rc;
  std::string error;
  openflux_profile profile;
};

built from_section(const section_record &s) {
  built b{};
  char error[192] = "";
  openflux_profile *p = nullptr;
  b.rc = openflux_profile_from_section(&s, &p, error, sizeof error);
  b.error = error;
  if (p) b.profile = *p;
  openflux_profile_free(p);
  return b;
}

TEST(OpenFluxProfile, ImportLinksAreCheckedPerTransport) {
  const struct {
    const char *name;
    std::string link;
    const char *override_transport;
    const char *error;  // "" accepted
  } cases[] = {
      {"max with a decimal uid string", link_of(R"({"transport":"max","max_token":"t","max_uid":"42"})") + "&x=1#f", "",
       ""},
      {"uid with a trailing letter", link_of(R"({"transport":"max","max_token":"t","max_uid":"42a"})"), "",
       "OpenFlux MAX token and positive UID are required"},
      {"mailru only self-hosted", link_of(R"({"transport":"mailru","doc_url":"https://u"})"), "",
       "This OpenFlux transport is available only in Selfhost mode"},
      {"multistream needs two URLs", link_of(R"({"transport":"yandex_multistream","doc_urls":["https://a"]})"), "",
       "OpenFlux multistream requires at least two URLs"},
      {"comma in a multistream URL", link_of(R"({"transport":"yandex_multistream","doc_urls":["https://a,b","c"]})"),
       "", "OpenFlux multistream URLs cannot contain commas"},
      {"capital codec", link_of(R"({"transport":"volga","doc_url":"https://v","codec":"Legacy"})"), "",
       "OpenFlux codec must be legacy or batched"},
      {"encrypted", link_of(R"({"transport":"yandex","doc_url":"https://y","e2e_encryption":true})"), "",
       "Encrypted OpenFlux profiles are not supported by the Linux client"},
      {"override to volga", link_of(R"({"transport":"yandex","doc_url":"https://y"})"), "volga", ""},
      {"override to max", link_of(R"({"transport":"max","max_token":"t","max_uid":1})"), "max",
       "OpenFlux provider transport override must be yandex or volga"},
      {"other scheme", "openflux://share?data=e30", "", "Invalid OpenFlux import link"},
      {"empty payload", "openflux://import?data=&x", "", "OpenFlux import payload is empty or too large"},
      {"not JSON", link_of("not json"), "", "Invalid OpenFlux import JSON"},
      // The whole payload is the profile: nothing hides behind a NUL or after the value.
      {"NUL after the profile", link_of(std::string(R"({"transport":"yandex","doc_url":"https://y"})") + '\0' + "x"),
       "", "Invalid OpenFlux import JSON"},
      {"a second value after the profile", link_of(R"({"transport":"yandex","doc_url":"https://y"}{"a":1})"), "",
       "Invalid OpenFlux import JSON"},
      {"uid with a blank in front", link_of(R"({"transport":"max","max_token":"t","max_uid":" 42"})"), "",
       "OpenFlux MAX token and positive UID are required"},
      {"uid with a plus sign", link_of(R"({"transport":"max","max_token":"t","max_uid":"+42"})"), "",
       "OpenFlux MAX token and positive UID are required"},
      {"uid as a fraction", link_of(R"({"transport":"max","max_token":"t","max_uid":4.2})"), "",
       "OpenFlux MAX token and positive UID are required"},
      {"URL list of 65", link_of(std::string(R"({"transport":"yandex_multistream","doc_urls":[)") + [] {
         std::string list;
         for (int i = 0; i < 65; ++i) list += std::string(i ? "," : "") + "\"https://u" + std::to_string(i) + "\"";
         return list;
       }() + "]}"),
       "", "Invalid OpenFlux URL list"},
      {"unknown transport", link_of(R"({"transport":"carrier-pigeon"})"), "", "Unsupported OpenFlux transport"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    section_record s;
    s.openflux.openflux_deeplink = c.link;
    s.openflux.openflux_transport_override = std::string(c.override_transport);
    const built b = from_section(s);
    EXPECT_EQ(b.error, c.error);
    EXPECT_EQ(b.rc, *c.error ? -1 : 0);
  }
  section_record s;
  s.openflux.openflux_deeplink = link_of(R"({"transport":"yandex","doc_url":"https://y"})");
  s.openflux.openflux_transport_override = std::string("volga");
  const built b = from_section(s);
  EXPECT_EQ(b.profile.transport, "volga");
  EXPECT_EQ(b.profile.url, "https://y");
  EXPECT_EQ(b.profile.codec, "legacy");
}

TEST(OpenFluxProfile, SelfHostedFieldsMakeTheProfile) {
  section_record s;
  s.openflux.openflux_selfhost = true;
  s.openflux.openflux_transport = std::string("mailru");
  s.openflux.openflux_url = std::string("https://relay.example.org");
  s.openflux.openflux_codec = std::string("batched");
  built b = from_section(s);
  ASSERT_EQ(b.rc, 0) << b.error;
  EXPECT_EQ(b.profile.url, "https://relay.example.org");
  EXPECT_EQ(b.profile.codec, "batched");

  s.openflux.openflux_urls.assign(65, "https://u");
  b = from_section(s);
  EXPECT_EQ(b.error, "Invalid OpenFlux URL list");
}

}  // namespace
