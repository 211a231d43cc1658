#include "core/redact.h"

#include <gtest/gtest.h>

#include "cpu_cost.h"
#include "platform/work_count.h"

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
// a blank or a quote), each UUID hidden, the value of each key named for a
// secret hidden in every form it is written in, colours and control bytes
// out, the rest as it was.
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
      // key=value, key: value and JSON, any case, "-" and "_" alike.
      {"password=hunter2", "password=[redacted]"},
      {"{\"password\":\"swordfish\"}", "{\"password\":\"[redacted]\"}"},
      {"{\"password\": 12345, \"server\": \"a.example\"}", "{\"password\": [redacted], \"server\": \"a.example\"}"},
      {"passwd: hunter2 next", "passwd: [redacted] next"},
      {"Pass = hunter2", "Pass = [redacted]"},
      {"\"private_key\" : \"cGFzcw==\"", "\"private_key\" : \"[redacted]\""},
      {"PrivateKey = cGFzcw==", "PrivateKey = [redacted]"},
      {"pre-shared-key=abc, psk:def; preSharedKey='ghi'",
       "pre-shared-key=[redacted], psk:[redacted]; preSharedKey='[redacted]'"},
      {"\"auth\":\"a1\" auth_str=a2 Token: a3 SECRET='a b c'",
       "\"auth\":\"[redacted]\" auth_str=[redacted] Token: [redacted] SECRET='[redacted]'"},
      {"hy2 obfs-password=OBFS (access_token=T&next=1)", "hy2 obfs-password=[redacted] (access_token=[redacted]&next=1)"},
      {"GET /sub?token=abc&flag=1 HTTP/1.1", "GET /sub?token=[redacted]&flag=1 HTTP/1.1"},
      {"{\"uuid\":\"not-of-uuid-shape\",\"id\":\"" + uuid + "\",\"port\":7,\"id\": 9}",
       "{\"uuid\":\"[redacted]\",\"id\":\"[redacted]\",\"port\":7,\"id\": 9}"},
      {"Authorization: Bearer abc.def rest", "Authorization: [redacted] rest"},
      // Quoted with escapes, JSON inside a JSON string, a quote never closed.
      {"\"password\":\"a\\\"b\" after", "\"password\":\"[redacted]\" after"},
      {"{\\\"password\\\":\\\"sw\\\"}", "{\\\"password\\\":\\\"[redacted]\\\"}"},
      {"\"password\":\"abc def", "\"password\":\"[redacted]"},
      // An object's own keys are looked at, not the object as a value.
      {"\"auth\": {\"password\": \"x\"}", "\"auth\": {\"password\": \"[redacted]\"}"},
      // Colours and control bytes out; a tab or line break parts words.
      {"\x1b[31mFATAL\x1b[0m[0000] x", "FATAL[0000] x"},
      {"a\tb\nc\r\x01" "d\x7f\x1b[1;2", "a b cd"},
      {"pass\x1b[0mword=hunter2\npassword:\nhunter3", "password=[redacted] password: [redacted]"},
      // Words that are no secrets, or keys without a value, stay.
      {"bypass=1 passive: on compass=north password_file=/etc/x tokens=5 author: me auth_failed: yes",
       "bypass=1 passive: on compass=north password_file=/etc/x tokens=5 author: me auth_failed: yes"},
      {"public_key=abc id: 42, the password is wrong, token= , \"secret\": {}",
       "public_key=abc id: 42, the password is wrong, token= , \"secret\": {}"},
  };
  for (const auto &c : cases) EXPECT_EQ(kx_redact_text(c.text), c.expected) << c.text;

  // Linear in its length whatever its shape: the work it counts stays
  // within a few units per byte, and within twice what plain words of the
  // same length cost; its time within a few times theirs.
  constexpr size_t size = 1 << 14;
  auto repeated = [](const std::string &piece) {
    std::string out;
    while (out.size() < size) out += piece;
    return out;
  };
  const std::string plain_words = repeated("plain words, no secret ");
  const struct {
    const char *shape;
    std::string text;
  } shapes[] = {
      {"URLs", repeated("a://b")},
      {"at signs in a URL", "a://" + std::string(size, '@')},
      {"at signs between slashes", "a://" + repeated("@/")},
      {"one long word", std::string(size, 'x')},
      {"short secrets", repeated("pass=x ")},
      {"keys without a separator", repeated("password ")},
      {"blanks after a key", "password" + std::string(size, ' ') + "x"},
      {"escapes in a quote never closed", "\"password\":\"" + repeated("\\\\")},
      {"near UUIDs", repeated(uuid.substr(0, 35) + " ")},
      {"escape sequences without an end", repeated("\x1b[1")},
  };
  if (!WORK_COUNTED) GTEST_SKIP() << "work is not counted in this build";
  const work_meter plain_meter(work_reader::redact);
  kx_redact_text(plain_words);
  const uint64_t plain = plain_meter.units();
  ASSERT_GE(plain, plain_words.size());
  auto redact = [](const std::string &text) { return [&text](cpu_clock &) { kx_redact_text(text); }; };
  for (const auto &c : shapes) {
    const work_meter meter(work_reader::redact);
    kx_redact_text(c.text);
    EXPECT_LE(meter.units(), 6 * c.text.size()) << c.shape;
    EXPECT_LE(meter.units(), 2 * plain) << c.shape;
    EXPECT_LE(cpu_cost_ratio(redact(c.text), redact(plain_words)), CPU_COST_RATIO_MAX) << c.shape;
  }
}
