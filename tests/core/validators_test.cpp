#include "core/validators.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/uci_access.h"
#include "platform/work_count.h"

namespace {

using std::string;

// Texts that must never pass a validator guarding names, paths or words.
const std::vector<string> &hostile_inputs() {
  static const std::vector<string> inputs = {
      "a'b",       "a\"b",         "a;b",   "$(id)",        "`id`",          "a\nb",      "a\rb",
      "../etc",    "a/../b",       "a|b",   "a&b",          "a>b",           "a<b",       "a{b}",
      string("a\0b", 3), string(5000, 'a'), "a\\b", "a*",   "a?",           "~root",     "a#b",
  };
  return inputs;
}

using pred = bool (*)(std::string_view);

}  // namespace

TEST(Validators, HostileInputsAreRefusedByEveryNameValidator) {
  const std::pair<const char *, pred> preds[] = {
      {"interface", is_valid_interface_name}, {"package", is_valid_package_name},
      {"hostname", is_valid_hostname},        {"safe_name", is_safe_name},
      {"shell_safe", is_shell_safe},          {"ip", is_valid_ip},
      {"mac", is_valid_mac},                  {"http_url", is_valid_http_url},
  };
  for (const auto &[name, p] : preds) {
    for (const string &in : hostile_inputs()) {
      // Path traversal is a matter for is_safe_path; a shell word may hold it.
      if (string(name) == "shell_safe" && in.find("..") != string::npos) continue;
      EXPECT_FALSE(p(in)) << name << " accepted " << in.substr(0, 40);
    }
  }
  // Paths are judged on traversal and on what they reach, not on characters.
  for (const string &in : {string("../etc"), string("a/../b"), string("/tmp/a\0b", 8), string("/tmp//x")}) {
    EXPECT_FALSE(is_safe_path(in, "")) << in << " as path";
  }
}

TEST(Validators, InterfaceName) {
  for (const char *ok : {"br-lan", "wg0", "eth0.2", "abcdefghijklmno", "a", "_x", "x-"})
    EXPECT_TRUE(is_valid_interface_name(ok)) << ok;
  for (const char *bad : {"abcdefghijklmnop", "-x", ".x", "..", ".", "a b", "", "a:b", "a/b", "é"})
    EXPECT_FALSE(is_valid_interface_name(bad)) << bad;
  EXPECT_FALSE(is_valid_interface_name(static_cast<const char *>(nullptr)));
}

TEST(Validators, Addresses) {
  EXPECT_TRUE(is_valid_ipv4("192.168.1.1"));
  EXPECT_FALSE(is_valid_ipv4("192.168.1.256"));
  EXPECT_FALSE(is_valid_ipv4("1.2.3"));
  EXPECT_FALSE(is_valid_ipv4(" 1.2.3.4"));
  EXPECT_FALSE(is_valid_ipv4("0001.002.003.0004"));  // over 15 characters
  EXPECT_TRUE(is_valid_ipv6("::1"));
  EXPECT_TRUE(is_valid_ipv6("2001:db8::1"));
  EXPECT_TRUE(is_valid_ipv6("::ffff:192.168.100.200"));
  EXPECT_FALSE(is_valid_ipv6("fe80::1%eth0"));
  EXPECT_FALSE(is_valid_ipv6("1.2.3.4"));
  EXPECT_FALSE(is_valid_ipv6(string(46, ':')));
  EXPECT_TRUE(is_valid_ip("10.0.0.1"));
  EXPECT_TRUE(is_valid_ip("::"));
  EXPECT_FALSE(is_valid_ip(""));
  EXPECT_FALSE(is_valid_ip("example.com"));
  EXPECT_FALSE(is_valid_ip(string("1.2.3.4\0", 8)));

  EXPECT_TRUE(is_valid_ipv4_cidr("10.0.0.0/8"));
  EXPECT_TRUE(is_valid_ipv4_cidr("10.0.0.0/32"));
  EXPECT_TRUE(is_valid_ipv4_cidr("10.0.0.0/0"));
  for (const char *bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8/1", "10.0.0.0", "/8", "10.0.0.0/-1",
                          "10.0.0.0/ 8", "10.0.0.0/99999999999"})
    EXPECT_FALSE(is_valid_ipv4_cidr(bad)) << bad;

  EXPECT_TRUE(is_ip_or_cidr_chars("2001:db8::/32"));
  EXPECT_FALSE(is_ip_or_cidr_chars("10.0.0.0/8 "));
  EXPECT_FALSE(is_ip_or_cidr_chars(string(44, '1')));
  EXPECT_TRUE(is_ipv6_text("::1"));
  EXPECT_FALSE(is_ipv6_text("1.2.3.4"));
}

// The one-pass IPv4 parse takes exactly what inet_pton takes, with the
// same address: texts built of parts near every edge of the form (empty
// parts, leading zeros, 255 and 256, long digit runs, blanks, other
// characters), three to five of them, joined by dots, with a dot before or
// after. A NUL anywhere refuses the text, which inet_pton would have cut.
TEST(Validators, Ipv4ParseTakesWhatInetPtonTakes) {
  const std::vector<string> parts = {"",    "0",   "00",   "01", "1",  "9",  "10", "99", "100",
                                     "199", "255", "256", "300", "999", "1000", "a", " 1", "1 "};
  size_t taken = 0, compared = 0;
  auto compare = [&](const string &text) {
    in_addr expected{};
    const bool pton = inet_pton(AF_INET, text.c_str(), &expected) == 1;
    uint32_t got = 0;
    const bool parsed = parse_ipv4(text, got);
    ASSERT_EQ(parsed, pton) << '"' << text << '"';
    ASSERT_EQ(is_valid_ipv4(text), pton) << '"' << text << '"';
    if (pton) {
      EXPECT_EQ(got, ntohl(expected.s_addr)) << text;
    }
    taken += pton;
    compared++;
  };
  auto joined = [&](const std::vector<string> &from, size_t count, auto &&each) {
    std::vector<size_t> at(count, 0);
    for (;;) {
      string text;
      for (size_t i = 0; i < count; ++i) text += (i ? "." : "") + from[at[i]];
      each(text);
      size_t i = 0;
      while (i < count && ++at[i] == from.size()) at[i++] = 0;
      if (i == count) return;
    }
  };
  joined(parts, 4, [&](const string &t) {
    compare(t);
    compare("." + t);
    compare(t + ".");
  });
  joined(parts, 3, compare);
  joined({"", "0", "1", "01", "255", "256"}, 5, compare);
  EXPECT_GT(taken, 1000u);
  EXPECT_GT(compared, 300000u);  // the whole table ran
  for (const string &nul : {string("1.2.3.4\0", 8), string("1.2\0.3.4", 8), string("\0" "1.2.3.4", 8)}) {
    uint32_t got = 0;
    EXPECT_FALSE(parse_ipv4(nul, got));
  }
}

TEST(Validators, MacAndHex) {
  EXPECT_TRUE(is_valid_mac("00:11:22:aa:BB:cc"));
  EXPECT_TRUE(is_valid_mac("00-11-22-33-44-55"));
  EXPECT_FALSE(is_valid_mac("00:11-22:33:44:55"));
  EXPECT_FALSE(is_valid_mac("001122334455"));
  EXPECT_FALSE(is_valid_mac("00:11:22:33:44:5g"));
  EXPECT_FALSE(is_valid_mac("00:11:22:33:44:55:"));
  EXPECT_TRUE(is_hex_string("0aF9"));
  EXPECT_FALSE(is_hex_string(""));
  EXPECT_FALSE(is_hex_string("0x1"));
}

TEST(Validators, PackageAndSafeName) {
  EXPECT_TRUE(is_valid_package_name("libstdcpp6"));
  EXPECT_TRUE(is_valid_package_name("kmod-nft_tproxy+x.y"));
  EXPECT_TRUE(is_valid_package_name(string(128, 'a')));
  EXPECT_FALSE(is_valid_package_name(string(129, 'a')));
  EXPECT_FALSE(is_valid_package_name("-x"));
  EXPECT_FALSE(is_valid_package_name(".x"));
  EXPECT_FALSE(is_valid_package_name("a b"));
  EXPECT_TRUE(is_safe_name("sing-box_1.x"));
  EXPECT_TRUE(is_safe_name(string(64, 'a')));
  EXPECT_FALSE(is_safe_name(string(65, 'a')));
  EXPECT_FALSE(is_safe_name(""));
  EXPECT_FALSE(is_safe_name("a+b"));
}

TEST(Validators, SafePath) {
  struct Case {
    const char *path;
    const char *base;
    bool ok;
  } cases[] = {
      {"/tmp/kestrelix/a.json", "/tmp/kestrelix", true},
      {"/tmp/kestrelix", "/tmp/kestrelix", true},
      {"/tmp/kestrelix/", "/tmp/kestrelix/", true},
      {"/tmp/kestrelix/sub/b", "/tmp/kestrelix/", true},
      {"/tmp/kestrelix2/a", "/tmp/kestrelix", false},
      {"/tmp/kestrelix/../etc", "/tmp/kestrelix", false},
      {"/tmp/kestrelix//a", "/tmp/kestrelix", false},
      {"/tmp/other", "/tmp/kestrelix", false},
      {"/proc/self/environ", "", false},
      {"/etc/shadow", "", false},
      {"/etc/passwd-", "", false},
      {"/root/.ssh/id_rsa", "", false},
      {"/etc/ssh/sshd_config", "", false},
      {"/tmp/a.json", "", true},
      {"/proc/net/tcp", "/proc/", true},
      {"/sys/class/net/eth0/address", "/sys/", true},
      {"", "", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(is_safe_path(c.path, c.base), c.ok) << c.path << " under " << c.base;
  }
  EXPECT_TRUE(is_safe_path("/tmp/x", nullptr));
  EXPECT_FALSE(is_safe_path(nullptr, "/tmp"));
}

TEST(Validators, Hostname) {
  const std::string utf8 = "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84";
  for (const string &ok : {string("localhost"), string(".example.com"), utf8, string("a-b.c0"),
                           string(63, 'a') + ".com", string("x")})
    EXPECT_TRUE(is_valid_hostname(ok)) << ok;
  for (const string &bad : {string("a..b"), string("example.com."), string("-a.com"), string("a-.com"),
                            string(64, 'a') + ".com", string("..a.com"), string("."), string(""),
                            string("a_b.com"), string("a b"), string(256, 'a')})
    EXPECT_FALSE(is_valid_hostname(bad)) << bad;
}

TEST(Validators, ShellSafe) {
  EXPECT_TRUE(is_shell_safe("1.2.3.4:443"));
  EXPECT_TRUE(is_shell_safe("/tmp/a-b_c.json"));
  EXPECT_TRUE(is_shell_safe("with blank"));  // admitted, still quoted by callers
  EXPECT_TRUE(is_shell_safe("a!%+,=@^"));
  for (char c : string("\n\r\"#$&'()*;<>?[]\\`{}|~")) {
    EXPECT_FALSE(is_shell_safe(string("a") + c + "b")) << int(c);
  }
  EXPECT_FALSE(is_shell_safe(""));
  EXPECT_FALSE(is_shell_safe(string("a\0b", 3)));
  EXPECT_TRUE(is_shell_safe(string(512, 'a')));
  EXPECT_FALSE(is_shell_safe(string(513, 'a')));
  EXPECT_TRUE(is_shell_safe_n("abc", 3));
  EXPECT_FALSE(is_shell_safe_n("abcd", 3));
}

TEST(Validators, Urls) {
  EXPECT_TRUE(is_valid_url_chars("https://example.com/a?b=c&d=%20#x"));
  EXPECT_FALSE(is_valid_url_chars("https://example.com/a b"));
  EXPECT_FALSE(is_valid_url_chars("https://example.com/'"));
  EXPECT_FALSE(is_valid_url_chars("https://example.com/!"));
  EXPECT_FALSE(is_valid_url_chars("https://example.com/$(id)"));
  EXPECT_TRUE(is_valid_url_chars(string(2048, 'a')));
  EXPECT_FALSE(is_valid_url_chars(string(2049, 'a')));
  EXPECT_TRUE(is_valid_http_url("http://a.b/c"));
  EXPECT_TRUE(is_valid_http_url("https://a.b/c"));
  EXPECT_FALSE(is_valid_http_url("ftp://a.b/c"));
  EXPECT_FALSE(is_valid_http_url("HTTP://a.b/c"));
  EXPECT_TRUE(has_non_ascii("a\xc3\xa9"));
  EXPECT_FALSE(has_non_ascii("abc"));
}

TEST(Idna, EncodesInternationalNames) {
  struct Case {
    string in;
    string out;
  } cases[] = {
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", "xn--e1afmkfd.xn--p1ai"},
      {"www.\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.COM", "www.xn--e1afmkfd.COM"},
      {"b\xc3\xbc\x63her.example", "xn--bcher-kva.example"},
      {"m\xc3\xbcnchen.de.", "xn--mnchen-3ya.de"},
      {"plain.example", "plain.example"},
      {"\xe4\xbe\x8b\xe3\x81\x88.jp", "xn--r8jz45g.jp"},
      {"a..\xc3\xa9", "a.xn--9ca"},
  };
  for (const auto &c : cases) {
    string out;
    EXPECT_EQ(idna_to_ascii(c.in, out), 0) << c.in;
    EXPECT_EQ(out, c.out);
  }
  // й as и + combining breve composes to the same label as the precomposed letter.
  string composed, decomposed;
  ASSERT_EQ(idna_to_ascii("\xd0\xb9\xd0\xb0", composed), 0);
  ASSERT_EQ(idna_to_ascii("\xd0\xb8\xcc\x86\xd0\xb0", decomposed), 0);
  EXPECT_EQ(composed, decomposed);
  // A pair outside the table stays as it is (ӓ: а + diaeresis).
  string kept, precomposed;
  ASSERT_EQ(idna_to_ascii("\xd0\xb0\xcc\x88x", kept), 0);
  ASSERT_EQ(idna_to_ascii("\xd3\x93x", precomposed), 0);
  EXPECT_NE(kept, precomposed);
}

// A label whose letters cannot fit 63 characters once encoded (each takes
// one at least) is refused before it is encoded, for a read of its bytes,
// where encoding it takes a pass over the label per distinct letter past
// ASCII: the verdicts are those of encoding it whole. "ж" alone encodes as
// "f1a", and each one more adds an "a".
TEST(Idna, ALabelTooLongForItsEncodingIsRefusedBeforeItIsEncoded) {
  // `count` letters from U+0100 on, each its own or all the first.
  const auto letters = [](int count, bool distinct) {
    string text;
    for (int i = 0; i < count; ++i) {
      const unsigned cp = distinct ? 0x100 + i : 0x436;
      text += static_cast<char>(0xC0 | cp >> 6);
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return text;
  };
  struct row {
    int letters;
    bool distinct;
    const char *encoded;  // none: refused
  } rows[] = {
      {57, false, "f1a"}, {58, false, nullptr}, {60, true, nullptr}, {256, true, nullptr}, {257, true, nullptr},
  };
  for (const row &r : rows) {
    const string host = letters(r.letters, r.distinct) + ".example";
    string out;
    const work_meter meter(work_reader::idna);
    EXPECT_EQ(idna_to_ascii(host, out), r.encoded ? 0 : -1) << r.letters;
    if (r.encoded) {
      EXPECT_EQ(out, "xn--" + string(r.encoded) + string(r.letters - 1, 'a') + ".example");
    } else if (r.letters >= 60) {
      EXPECT_LE(meter.units(), host.size()) << r.letters;
    }
  }
}

TEST(Idna, RefusesInvalidInput) {
  string out;
  for (const string &bad : {
           string("\xff.com"),                 // invalid lead byte
           string("\xc3"),                     // truncated
           string("\xc3\x28"),                 // bad continuation
           string("\xc0\xaf"),                 // overlong
           string("\xe0\x80\xaf"),             // overlong, 3 bytes
           string("\xed\xa0\x80"),             // surrogate
           string("\xf4\x90\x80\x80"),         // above U+10FFFF
           string(40, 'a') + "\xc3\xa9" + string(30, 'b'),  // label over 63 when encoded
           string(800, 'a') + "\xc3\xa9",      // host too long
       }) {
    EXPECT_EQ(idna_to_ascii(bad, out), -1) << bad.size();
  }
  EXPECT_EQ(idna_to_ascii(static_cast<const char *>(nullptr), out), -1);
  EXPECT_EQ(idna_to_ascii("abc", out, 3), -1);  // ASCII copy must be shorter than size
  EXPECT_EQ(idna_to_ascii("abc", out, 4), 0);
  EXPECT_EQ(idna_to_ascii("b\xc3\xbc\x63her", out, 13), -1);  // xn--bcher-kva needs 14 bytes
  EXPECT_EQ(idna_to_ascii("b\xc3\xbc\x63her", out, 14), 0);
  // Over 253 characters in total.
  string many;
  for (int i = 0; i < 30; ++i) many += "\xc3\xa9\xc3\xa9.";
  EXPECT_EQ(idna_to_ascii(many, out, 4096), -1);
}

TEST(ProcNetAddr, DecodesLittleEndianWords) {
  std::array<uint8_t, 16> b{};
  ASSERT_TRUE(parse_proc_net_addr("0100007F", AF_INET, b));
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 1);
  ASSERT_TRUE(parse_proc_net_addr("B80D0120000000000000000001000000", AF_INET6, b));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b.data(), text, sizeof text);
  EXPECT_STREQ(text, "2001:db8::1");
  EXPECT_FALSE(parse_proc_net_addr("0100007", AF_INET, b));
  EXPECT_FALSE(parse_proc_net_addr("0100007G", AF_INET, b));
  EXPECT_FALSE(parse_proc_net_addr("0100007F", AF_INET6, b));
  EXPECT_FALSE(parse_proc_net_addr("0100007F", 12345, b));
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('A'), 10);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(Validators, IpOrCidr) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"1.2.3.4", 1},        {"10.0.0.0/8", 1},   {"2001:db8::/32", 1},  {"::1", 1},
      {"10.0.0.0/008", 1},   {"10.0.0.0/33", 0},  {"2001:db8::/129", 0}, {"/8", 0},
      {"10.0.0.0/", 0},      {"10.0.0.0/8/8", 0}, {"10.0.0.0/+8", 0},    {"10.0.0.0/ 8", 0},
      {"", 0},               {"example.com", 0},  {"1.2.3.4/99999999999999999999", 0},
      {std::string(128, '1'), 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lists_is_valid_ip_or_cidr(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(lists_is_valid_ip_or_cidr(static_cast<const char *>(nullptr)), 0);
}

TEST(NormalizeIp, CanonicalText) {
  struct Case {
    const char *in;
    const char *out;  // nullptr: refused
  } cases[] = {
      {"2001:DB8:0:0::1/64", "2001:db8::1/64"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.0/008", "10.0.0.0/8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001/128", "2001:db8::1/128"},
      {"010.0.0.1", nullptr},
      {"10.0.0.0/33", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    string out;
    bool ok = normalize_ip_or_cidr(c.in, out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(SettingsApi, MissingOptionCountsAsV2) {
  char tmpl[] = "/tmp/kx-settings-api-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string conf = std::string(tmpl) + "/etc/config";
  ASSERT_EQ(mkdir((std::string(tmpl) + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
  std::optional<env_fake_scope> env(std::in_place, tmpl);
  struct Case {
    const char *package_text;  // nullptr: no package at all
    bool v2;
  } cases[] = {
      {nullptr, true},
      {"config settings 'settings'\n\toption log_level 'info'\n", true},
      {"config settings 'settings'\n\toption api 'v2'\n", true},
      {"config settings 'settings'\n\toption api 'v1'\n", false},
      {"config settings 'settings'\n\toption api 'v2-beta'\n", false},
  };
  for (const auto &c : cases) {
    std::string file = conf + "/kestrelix";
    unlink(file.c_str());
    if (c.package_text) {
      FILE *f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.package_text, f);
      fclose(f);
    }
    kx_uci_free_context();  // drop the loaded copy of the package
    EXPECT_EQ(settings_api_is_v2(), c.v2) << (c.package_text ? c.package_text : "(no package)");
  }
  kx_uci_free_context();
  env.reset();
  fs_remove_tree(tmpl);
}
