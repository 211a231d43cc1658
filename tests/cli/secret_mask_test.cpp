// Credentials in a printed engine configuration: every credential-bearing
// member of the engine's schema is masked wherever it sits, and the masked
// form keeps only what lets the owner tell two values apart.
#include "cli/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_helpers.h"

namespace {

std::string masked(const std::string &doc) {
  json_ptr root = json_parse_strict(doc);
  EXPECT_TRUE(root) << doc;
  cli_diagnostics_mask_secrets(root.get());
  return json_to_text(root.get());
}

// Each configuration plants the secret "PLANTED-SECRET-<n>" (and its tail
// "-<n>" stays short enough that the kept last four characters never give
// the planted text away).
TEST(SecretMask, NoPlantedSecretSurvivesInAnyEngineShape) {
  const char *const docs[] = {
      // shadowsocks, vless, vmess, trojan
      R"({"outbounds":[{"type":"shadowsocks","server":"PLANTED-SECRET-1","password":"PLANTED-SECRET-2"}]})",
      R"({"outbounds":[{"type":"vless","uuid":"PLANTED-SECRET-3","tls":{"server_name":"PLANTED-SECRET-4",)"
      R"("reality":{"public_key":"PLANTED-SECRET-5","short_id":"PLANTED-SECRET-6"}}}]})",
      // hysteria (auth texts, obfs as a string) and hysteria2 (obfs object)
      R"({"outbounds":[{"type":"hysteria","auth":"PLANTED-SECRET-7","auth_str":"PLANTED-SECRET-8",)"
      R"("obfs":"PLANTED-SECRET-9"}]})",
      R"({"outbounds":[{"type":"hysteria2","password":"PLANTED-SECRET-10","obfs":{"type":"salamander",)"
      R"("password":"PLANTED-SECRET-11"}}]})",
      // WireGuard endpoints: peer keys and pre-shared keys, at depth
      R"({"endpoints":[{"type":"wireguard","private_key":"PLANTED-SECRET-12","peers":[{"public_key":)"
      R"("PLANTED-SECRET-13","pre_shared_key":"PLANTED-SECRET-14"}]}]})",
      // header tokens of a transport and a custom HTTP header name
      R"({"outbounds":[{"transport":{"type":"http","headers":{"Authorization":"Bearer PLANTED-SECRET-15",)"
      R"("X-Api-Token":"PLANTED-SECRET-16"}}}]})",
      // socks/http credentials, API tokens, keys given as arrays
      R"({"outbounds":[{"type":"socks","username":"PLANTED-SECRET-17","password":"PLANTED-SECRET-18"}],)"
      R"("experimental":{"clash_api":{"secret":"PLANTED-SECRET-19"}},"inbounds":[{"tls":{"key":["PLANTED-SECRET-20"]}}],)"
      R"("x":{"fptn_access_token":"PLANTED-SECRET-21","access_token":"PLANTED-SECRET-22","psk":"PLANTED-SECRET-23"}})",
  };
  for (const char *doc : docs) {
    const std::string out = masked(doc);
    EXPECT_EQ(out.find("PLANTED"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

TEST(SecretMask, MaskedFormKeepsShapeAndShortTail) {
  EXPECT_EQ(masked(R"({"password":"abcd","uuid":"abcde","psk":["k"],"key":[],"n":{"server_port":443}})"),
            R"({"password":"***","uuid":"***bcde","psk":"***","key":[],"n":{"server_port":443}})");
  // Members that carry no credential are left alone, also inside arrays.
  EXPECT_EQ(masked(R"({"outbounds":[{"type":"direct","tag":"direct-out","domain_resolver":"dns-main"}]})"),
            R"({"outbounds":[{"type":"direct","tag":"direct-out","domain_resolver":"dns-main"}]})");
}

}  // namespace
