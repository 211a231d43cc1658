#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *k_uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Case {
  std::string link;
  std::string expected;
  std::vector<std::string> secrets;  // must never appear in the result
};

}  // namespace

TEST(Redact, LinksAndUrlsReduceToTheirServer) {
  const std::vector<Case> cases = {
      {std::string("vless://") + k_uuid + "@vl.example.com:443?security=reality&pbk=PUBKEYxyz&sid=ab12#My%20node",
       "vless://vl.example.com:443", {k_uuid, "PUBKEYxyz", "ab12", "My"}},
      {"trojan://s3cret@[2001:db8::1]:8443?sni=x#n", "trojan://[2001:db8::1]:8443", {"s3cret"}},
      {"socks5://user:pa@ss@proxy.example:1080", "socks5://proxy.example:1080", {"user", "pa@ss"}},
      {"socks5://user:pa/ss?x#y@10.0.0.1:1080", "socks5://10.0.0.1:1080", {"user", "pa/ss"}},
      {"http://admin:hunter2@192.168.1.1:8080/path?token=T0K3N", "http://192.168.1.1:8080", {"hunter2", "T0K3N"}},
      {"https://sub.provider.net/api/v1/client/subscribe?token=SUBTOKEN123", "https://sub.provider.net",
       {"SUBTOKEN123", "subscribe"}},
      {"HTTPS://Sub.Provider.net/s/SECRETPATH", "https://Sub.Provider.net", {"SECRETPATH"}},
      {"https://example.com/path@evil.com", "https://example.com", {}},
      {"hy2://auth-pass@hy.example:8443/?obfs=salamander&obfs-password=OBFS", "hy2://hy.example:8443",
       {"auth-pass", "OBFS"}},
      {"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@1.2.3.4:8388#name", "ss://1.2.3.4:8388",
       {"YWVzLTI1Ni1nY206cGFzc3dvcmQ"}},
      // Legacy ss:// with everything in Base64 (URL-safe, no padding).
      {"ss://YWVzLTI1Ni1nY206czNjcjN0LXBhc3NANS42LjcuODo4Mzg4#tag", "ss://5.6.7.8:8388",
       {"YWVzLTI1Ni1nY20", "s3cr3t"}},
      {"vmess://eyJ2IjogIjIiLCAicHMiOiAibmFtZSIsICJhZGQiOiAidm0uZXhhbXBsZS5vcmciLCAicG9ydCI6ICI0NDMiLCAiaWQiOiAiYjgz"
       "MTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwgImFpZCI6ICIwIiwgIm5ldCI6ICJ3cyJ9",
       "vmess://vm.example.org:443", {"eyJ2"}},
      {"vmess://eyJhZGQiOiAiMjAwMTpkYjg6OjUiLCAicG9ydCI6IDg0NDMsICJpZCI6ICJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMz"
       "A4MTEifQ==",
       "vmess://[2001:db8::5]:8443", {}},
      {"vmess://bm90IGpzb24", "vmess://[redacted]", {"bm90IGpzb24"}},
      // Nothing that clearly names a server: no user name or blob is printed.
      {"ssr://c2VydmVyOjEyMzpvcmlnaW46YWVzOnBsYWluOmNHRnpjdw", "ssr://[redacted]", {"c2VydmVy"}},
      {"socks5://user:password", "socks5://[redacted]", {"user", "password"}},
      {"naive+https://user:pw@naive.example", "naive+https://naive.example", {"pw"}},
      {"wg://[fe80::1%25eth0]:51820", "wg://[redacted]", {}},
      {"http://localhost:9090/proxies", "http://localhost:9090", {}},
      {"http://[::1]/x", "http://[::1]", {}},
      {"https://host.example:99999999/", "https://[redacted]", {}},
      {"not a url with secret", "[redacted]", {"secret"}},
      {"://x", "[redacted]", {}},
      {"1http://a.b", "[redacted]", {}},
      {"", "(none)", {}},
      {std::string("https://a.example\0secret", 24), "https://[redacted]", {"secret"}},
  };
  for (const Case &c : cases) {
    std::string got = kx_redact_url(c.link);
    EXPECT_EQ(got, c.expected) << c.link;
    for (const std::string &s : c.secrets) EXPECT_EQ(got.find(s), std::string::npos) << s << " in " << got;
  }
  EXPECT_EQ(kx_redact_url(static_cast<const char *>(nullptr)), "(none)");
}

TEST(Redact, NeverCrashesOnOddInput) {
  std::string odd = "x://";
  for (int i = 0; i < 2000; ++i) odd += static_cast<char>(i * 7 + 3);
  EXPECT_FALSE(kx_redact_url(odd).empty());
  EXPECT_EQ(kx_redact_url("ss://" + std::string(40000, 'A')), "ss://[redacted]");
  EXPECT_EQ(kx_redact_url("vmess://" + std::string(100, '@')), "vmess://[redacted]");
  EXPECT_EQ(kx_redact_url("a://[" + std::string(100, ':') + "]:1"), "a://[redacted]");
}

// Another program's message: each URL in it reduced where it stands (up to
// a blank or a quote), each UUID hidden, the rest as it was.
TEST(Redact, AFreeTextKeepsItsWordsAndLosesItsSecrets) {
  const std::string uuid = k_uuid;
  const struct {
    std::string text, expected;
  } cases[] = {
      {"dial \"https://user:pw@203.0.113.9:8443/sub?token=t\": refused", "dial \"https://203.0.113.9:8443\": refused"},
      {"vless://" + uuid + "@example.org:443?type=ws and more", "vless://example.org:443 and more"},
      {"uuid " + uuid + ".", "uuid [redacted]."},
      {"not one: " + uuid + "0 or x" + uuid.substr(1), "not one: " + uuid + "0 or x" + uuid.substr(1)},
      {"plain words, no secret", "plain words, no secret"},
      {"://nothing before it", "[redacted] before it"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(kx_redact_text(c.text), c.expected) << c.text;
  // Linear in its length whatever its shape.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "a://b";
  EXPECT_FALSE(kx_redact_text(many).empty());
}
