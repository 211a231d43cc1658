// Rebuilding subscription text that passed through a translation relay.
#include "proxy/relay_rebuild.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct rebuilt {
  int kind;
  std::string text;
  unsigned entries;
};

rebuilt rebuild(const std::string &text, unsigned flags = 0) {
  RelayTextBuffer out("rebuilt");
  out.text = "kept|";
  rebuilt r{0, "", 0};
  r.kind = subscription_rebuild_list(out, text, flags, 0, &r.entries);
  EXPECT_FALSE(out.overflow());
  r.text = out.text;
  return r;
}

std::string base64(const std::string &in) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(abc[(acc >> (bits -= 6)) & 63]);
  }
  if (bits) out.push_back(abc[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

TEST(RelayRebuild, LinkLists) {
  struct row {
    const char *what;
    std::string in;
    std::string out;
    unsigned flags;
  } rows[] = {
      {"broken link with a wrapped name",
       "vless://id@host.example\n:443?type=tcp\n#Name\nmore\n", "kept|vless://id@host.example:443?type=tcp#Namemore\n", 0},
      {"replacement character in a vmess payload", "vmess://eyJ\xEF\xBF\xBD\x32\n", "kept|vmess://eyJA2\n", 0},
      {"flags joined, one blank kept, long runs dropped",
       "trojan://pw@h:443#\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA a b   c\n",
       "kept|trojan://pw@h:443#\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA a bc\n", 0},
      {"metadata comment kept, doubled percent undone", "#profile-title: Mine\nss://a@b:1#x%%20y\n",
       "kept|#profile-title: Mine\nss://a@b:1#x%20y\n", 0},
      {"page text ends a named link at a spaced line",
       "vless://id@h:1#Name\nsome page words\nnot a link\n", "kept|vless://id@h:1#Name\n", RELAY_REBUILD_HTML},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rebuilt got = rebuild(r.in, r.flags);
    EXPECT_EQ(got.kind, RELAY_KIND_URI_LIST);
    EXPECT_EQ(got.text, r.out);
  }
}

TEST(RelayRebuild, NothingUsableLeavesTheOutputAlone) {
  for (const char *text : {"https://example.com/page\nhttps://example.org\n", "just words\n", "",
                           "dmxlc3M6Ly9pZEBoOjE="}) {
    SCOPED_TRACE(text);
    rebuilt got = rebuild(text);
    EXPECT_EQ(got.kind, RELAY_KIND_NONE);
    EXPECT_EQ(got.text, "kept|");
  }
}

TEST(RelayRebuild, JsonYamlAndNestedBase64) {
  rebuilt json = rebuild("{\"server\": \"a.\nexample\", \"name\": \"two  words x\"}");
  EXPECT_EQ(json.kind, RELAY_KIND_JSON);
  EXPECT_EQ(json.text, "kept|{\"server\": \"a.example\", \"name\": \"twowords x\"}\n");
  EXPECT_EQ(json.entries, 1u);

  rebuilt yaml = rebuild("proxies:\n  - name: a\n    server: host.\nexample.com\n    port: 443\n");
  EXPECT_EQ(yaml.kind, RELAY_KIND_YAML);
  EXPECT_EQ(yaml.text, "kept|proxies:\n  - name: a\n    server: host.example.com\n    port: 443\n");
  EXPECT_EQ(yaml.entries, 1u);

  std::string links = "vless://id@host.example:443#a\ntrojan://pw@h.example:443#b\n";
  std::string three = base64(base64(base64(links)));
  rebuilt decoded = rebuild(three);
  EXPECT_EQ(decoded.kind, RELAY_KIND_URI_LIST);
  EXPECT_EQ(decoded.text, "kept|" + links);
  EXPECT_EQ(decoded.entries, 2u);
  // A fourth level is not decoded.
  EXPECT_EQ(rebuild(base64(three)).kind, RELAY_KIND_NONE);
}

}  // namespace
