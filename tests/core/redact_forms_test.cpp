// The forms of secrets other programs print as the redaction has them: each
// hidden with the words around it kept and the look-alikes left alone, a
// value on the line after its key, and a log line's cut made after the
// redaction and marked.
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/work_count.h"

TEST(RedactForms, EachFormIsHiddenAndWhatOnlyLooksLikeOneStays) {
  const struct {
    std::string text, expected;
  } cases[] = {
      // User information without a scheme; an address alone stays.
      {"dial alice:opensesame@192.0.2.7:1080: refused", "dial [redacted]@192.0.2.7:1080: refused"},
      {"(u:p@h) 'u:p@h' mail bob@example.com", "([redacted]@h) '[redacted]@h' mail bob@example.com"},
      // URLs written with JSON's escaped slashes, or percent-encoded whole.
      {"{\"url\":\"https:\\/\\/bob:pw@h.example.com\\/sub\"}", "{\"url\":\"https://h.example.com\"}"},
      {"a\\\\/b c\\/d", "a\\\\/b c/d"},
      {"u=https%3A%2F%2Fbob%3Apw%40h.example.com%2Fs", "u=https://h.example.com"},
      {"u=https%3a%2f%2fbob%3Apw%40h.example.com&x=1", "u=https://[redacted]"},
      // A flag's next word; a short flag is no secret's name.
      {"naive --password hunter2 --listen x", "naive --password [redacted] --listen x"},
      {"client -token t0k -p 8080 -password=x", "client -token [redacted] -p 8080 -password=[redacted]"},
      // Lists under a secret's name, nested ones too; other lists stay.
      {"{\"password\":[\"a b\", \"c\", 5, [\"d\"]], \"hosts\":[\"h\"]}",
       "{\"password\":[\"[redacted]\", \"[redacted]\", [redacted], [\"[redacted]\"]], \"hosts\":[\"h\"]}"},
      {"{\\\"psk\\\":[\\\"a\\\"]}", "{\\\"psk\\\":[\\\"[redacted]\\\"]}"},
      // The names of the families, and what only looks like one.
      {"aws_secret_access_key=a client_secret=b refresh_token=c apiKey=d x-auth-key: e",
       "aws_secret_access_key=[redacted] client_secret=[redacted] refresh_token=[redacted] apiKey=[redacted] "
       "x-auth-key: [redacted]"},
      {"key=1 monkey=2 public_key=3 PublicKey=4 pub_key=5 key_path=/k hotkey=6",
       "key=1 monkey=2 public_key=3 PublicKey=4 pub_key=5 key_path=/k hotkey=6"},
      {"Cookie: a=1; sid=2 next Set-Cookie: id=3; Path=/; HttpOnly",
       "Cookie: [redacted] next Set-Cookie: [redacted]"},
      {"password: | rest", "password: [redacted]"},
      // A private key's body, its block's lines kept; other blocks stay.
      {"-----BEGIN PRIVATE KEY----- MIIE body -----END PRIVATE KEY----- after",
       "-----BEGIN PRIVATE KEY----- [redacted] -----END PRIVATE KEY----- after"},
      {"\"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3Blbn\\n-----END OPENSSH PRIVATE KEY-----\"",
       "\"-----BEGIN OPENSSH PRIVATE KEY-----[redacted]-----END OPENSSH PRIVATE KEY-----\""},
      {"-----BEGIN CERTIFICATE----- MIIC -----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE----- MIIC -----END CERTIFICATE-----"},
      {"-----BEGIN EC PRIVATE KEY----- never ended", "-----BEGIN EC PRIVATE KEY----- [redacted]"},
      // C1 controls, raw and as UTF-8, and bytes outside UTF-8 go; other
      // characters stay.
      {"a\x9b" "b\xc2\x9b" "c\xc2\x85" "d\xff" "e caf\xc3\xa9 \xe2\x80\xa6", "abcde caf\xc3\xa9 \xe2\x80\xa6"},
      {"\xc2\x01\x9b", ""},
      // What follows a UUID inside a word is a word of its own; an end
      // line's "-----END" stays though a URL's "://" follows it.
      {"xa831380d-6324-4d53-ad4f-8cda48b30811s_key=k 0a831380d-6324-4d53-ad4f-8cda48b30811pass=p",
       "x[redacted]s_key=[redacted] 0a831380d-6324-4d53-ad4f-8cda48b30811pass=p"},
      {"-----BEGIN PRIVATE KEY-----E-----END://h", "-----BEGIN PRIVATE KEY-----[redacted]-----END[redacted]"},
  };
  // Each redacted text is redacted already: a second pass changes nothing.
  for (const auto &c : cases) {
    EXPECT_EQ(kx_redact_text(c.text), c.expected) << c.text;
    EXPECT_EQ(kx_redact_text(c.expected), c.expected) << c.text;
  }
}

// A line whose key's value is on the next line (a JSON key, YAML's block
// scalar, a flag), whose list goes on, or whose private key's block goes
// on, leaves that to the next line; a line with nothing pending leaves
// nothing.
TEST(RedactForms, ALineTakesWhatTheLineBeforeLeftIt) {
  const struct {
    const char *what;
    std::vector<std::string> lines, expected;
  } cases[] = {
      {"a JSON key", {"\"password\":", "  \"x y\",", "\"z\""}, {"\"password\":", "  \"[redacted]\",", "\"z\""}},
      {"a YAML block", {"password: |", "", "  hunter2", "next: 1"}, {"password: [redacted]", "", "  [redacted]", "next: 1"}},
      {"a flag", {"run --token", "t0k more"}, {"run --token", "[redacted] more"}},
      {"a list", {"\"psk\": [", "\"a\",", "\"b\"", "], \"c\": 1"},
       {"\"psk\": [", "\"[redacted]\",", "\"[redacted]\"", "], \"c\": 1"}},
      {"a private key",
       {"-----BEGIN RSA PRIVATE KEY-----", "MIIE", "AAAA", "-----END RSA PRIVATE KEY----- password=x", "MIIE"},
       {"-----BEGIN RSA PRIVATE KEY-----", "[redacted]", "[redacted]", "-----END RSA PRIVATE KEY----- password=[redacted]",
        "MIIE"}},
      {"nothing pending", {"password=x", "hunter2", "key:", "v"}, {"password=[redacted]", "hunter2", "key:", "v"}},
  };
  for (const auto &c : cases) {
    redact_carry carry = redact_carry::none;
    std::vector<std::string> got;
    for (const std::string &line : c.lines) got.push_back(kx_redact_line(line, &carry));
    EXPECT_EQ(got, c.expected) << c.what;
  }
  redact_carry carry = redact_carry::none;
  kx_redact_carry_over("a\npassword:\n\n", &carry);
  EXPECT_EQ(carry, redact_carry::value);
}

// A log line's excerpt: the whole text redacted first, then cut at a
// character boundary within the room, the mark in it. A text that a
// reader's limit cut also loses what the rest could have made a secret.
TEST(RedactForms, AnExcerptIsRedactedWholeThenCutAndMarked) {
  auto e_acutes = [](int n) {
    std::string text;
    while (n-- > 0) text += "\xc3\xa9";
    return text;
  };
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const struct {
    const char *what;
    std::string text;
    size_t max, lost;
    std::string expected;
  } cases[] = {
      {"short enough", "password=x", 40, 0, "password=[redacted]"},
      {"shorter once redacted", "see https://u:p@h.example.com/" + std::string(100, 'p'), 40, 0, "see https://h.example.com"},
      {"too long", std::string(30, 'a'), 25, 0, std::string(7, 'a') + "\u2026 [cut 23 bytes]"},
      {"a character is not split", e_acutes(12), 21, 0, "\xc3\xa9\u2026 [cut 22 bytes]"},
      {"more was never read", "see you", 40, 5, "see you\u2026 [cut 5 bytes]"},
      {"how much was never read is not known", "see you", 40, REDACT_LOST_UNKNOWN, "see you\u2026 [cut]"},
      {"the start of a UUID at the end", "id " + uuid.substr(0, 20), 80, 3, "id \u2026 [cut 23 bytes]"},
      {"hexadecimal digits that start none", "0x" + std::string(12, 'a'), 80, 1, "0x" + std::string(12, 'a') + "\u2026 [cut 1 bytes]"},
      {"user information before its @", "socks5 alice:opens", 80, 4, "socks5 \u2026 [cut 15 bytes]"},
      {"a value the cut ends", "token=abc", 80, 4, "token=[redacted]\u2026 [cut 4 bytes]"},
      {"a UUID whole stays hidden", uuid, 80, 1, "[redacted]\u2026 [cut 1 bytes]"},
  };
  for (const auto &c : cases) {
    const std::string got = kx_redact_excerpt(c.text, c.max, c.lost);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(got.size(), c.max) << c.what;
  }
}

// The shapes of these forms cost a few counted units per byte, as the
// others do: each piece repeated after its start to 16 KiB.
TEST(RedactForms, EachShapeCostsLinearWork) {
  if (!WORK_COUNTED) GTEST_SKIP() << "work is not counted in this build";
  const struct {
    const char *shape, *start, *piece;
  } shapes[] = {
      {"colons and at signs", "", "a:b@"},
      {"encoded separators", "", "%3A%2F%2F"},
      {"flags", "", "--password "},
      {"lists", "\"psk\":[", "[\"a\","},
      {"private key begins", "", "-----BEGIN A PRIVATE KEY----- "},
      {"begins without a key", "", "-----BEGIN AAAAAAAAAAAAAAAAAAAA"},
      {"cookie pairs", "cookie: ", "a=1;"},
      {"block scalars", "", "password: | "},
      {"escaped slashes", "", "\\/"},
  };
  for (const auto &c : shapes) {
    std::string text = c.start;
    while (text.size() < (1u << 14)) text += c.piece;
    const work_meter meter(work_reader::redact);
    kx_redact_text(text);
    EXPECT_LE(meter.units(), 6 * text.size()) << c.shape;
  }
}
