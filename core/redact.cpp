// Redaction of links and URLs for logs.
#include "core/redact.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/ascii_case.h"
#include "core/base64.h"
#include "core/json_helpers.h"
#include "core/utf8_text.h"
#include "core/validators.h"
#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

namespace {

constexpr size_t k_scheme_max = 32;
constexpr size_t k_host_max = 253;
constexpr size_t k_base64_max = 16384;

struct host_port {
  std::string host;
  std::string port;
  bool bracketed = false;
};

bool host_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || u >= 0x80;
}

// The C1 control characters as UTF-8: C2 80 to C2 9F.
bool c1_at(std::string_view s, size_t at) {
  return s[at] == '\xc2' && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) < 0xa0;
}

// A host name's letters: ASCII ones, or well-formed UTF-8 that is no
// control character.
bool host_text(std::string_view host) {
  for (size_t i = 0, n; i < host.size(); i += n) {
    n = utf8_sequence_length(host, i);
    if (n == 0 || (n == 1 && !host_char(host[i])) || c1_at(host, i)) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port] or [v6][:port]. Only a text that clearly names a server is
// taken: a host with a dot, an IPv6 literal, a port or "localhost". Anything
// else (a user name, a Base64 blob) is refused rather than printed.
std::optional<host_port> parse_host_port(std::string_view seg) {
  host_port hp;
  if (seg.empty()) return std::nullopt;
  if (seg[0] == '[') {
    size_t close = seg.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = seg.substr(1, close - 1);
    if (!is_valid_ipv6(inner)) return std::nullopt;
    hp.host.assign(inner);
    hp.bracketed = true;
    std::string_view rest = seg.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !all_digits(rest.substr(1))) return std::nullopt;
      hp.port.assign(rest.substr(1));
    }
    return hp;
  }
  size_t colons = std::count(seg.begin(), seg.end(), ':');
  if (colons > 1) {
    if (!is_valid_ipv6(seg)) return std::nullopt;
    hp.host.assign(seg);
    hp.bracketed = true;
    return hp;
  }
  std::string_view host = seg;
  if (colons == 1) {
    size_t colon = seg.find(':');
    host = seg.substr(0, colon);
    std::string_view port = seg.substr(colon + 1);
    if (!port.empty()) {
      if (!all_digits(port)) return std::nullopt;
      hp.port.assign(port);
    }
  }
  if (host.empty() || host.size() > k_host_max || !host_text(host)) return std::nullopt;
  bool plausible = host.find('.') != std::string_view::npos || !hp.port.empty() || host == "localhost";
  if (!plausible) return std::nullopt;
  hp.host.assign(host);
  return hp;
}

// Standard or URL-safe alphabet, padding optional, no blanks: only as far as
// naming the server needs.
std::optional<std::string> blob_decode(std::string_view in) {
  if (in.empty() || in.size() > k_base64_max) return std::nullopt;
  return base64_decode(in, {.skip_space = false, .padding = base64_padding::trailing});
}

std::optional<host_port> from_vmess(std::string_view blob) {
  auto text = blob_decode(blob);
  if (!text) return std::nullopt;
  json_ptr doc = json_parse_object_strict(*text);
  if (!doc) return std::nullopt;
  const char *add = json_get_string(doc.get(), "add");
  if (add == nullptr) return std::nullopt;
  std::string port;
  json_get_as_string(doc.get(), "port", port, 16);
  std::string seg = add;
  if (is_valid_ipv6(seg)) seg = "[" + seg + "]";
  if (all_digits(port)) seg += ":" + port;
  return parse_host_port(seg);
}

std::optional<host_port> from_legacy_ss(std::string_view blob) {
  auto text = blob_decode(blob);
  if (!text) return std::nullopt;
  size_t at = text->rfind('@');
  if (at == std::string::npos) return std::nullopt;
  return parse_host_port(std::string_view(*text).substr(at + 1));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string kx_redact_url(const char *url) {
  if (url == nullptr) return "(none)";
  return kx_redact_url(std::string_view(url));
}

std::string kx_redact_url(std::string_view url) {
  if (url.empty()) return "(none)";
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep > k_scheme_max) return "[redacted]";
  std::string_view scheme = url.substr(0, sep);
  char first = scheme[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return "[redacted]";
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '.' || c == '-';
    if (!ok) return "[redacted]";
  }
  std::string prefix = lower(scheme) + "://";
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('\0') != std::string_view::npos) return prefix + "[redacted]";

  std::optional<host_port> hp;
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth.find('@') == std::string_view::npos) hp = parse_host_port(auth);
  work_count(work_reader::redact, rest.size());
  // The server follows the user information; a password may hold "@", "/",
  // "?" or "#" unencoded, so each "@" that is the last one before a "/",
  // "?", "#" or the end is a candidate, first to last: one walk finds them.
  size_t at = std::string_view::npos;
  for (size_t k = 0; !hp && k <= rest.size(); ++k) {
    work_count(work_reader::redact);
    if (k < rest.size() && rest[k] == '@') {
      at = k;
    } else if (k == rest.size() || std::strchr("/?#", rest[k]) != nullptr) {
      if (at != std::string_view::npos) hp = parse_host_port(rest.substr(at + 1, k - at - 1));
      at = std::string_view::npos;
    }
  }
  if (!hp && auth.find('@') == std::string_view::npos) {
    std::string_view blob = rest.substr(0, rest.find_first_of("?#"));
    std::string s = lower(scheme);
    if (s == "vmess") hp = from_vmess(blob);
    if (s == "ss") hp = from_legacy_ss(blob);
  }
  if (!hp) return prefix + "[redacted]";
  std::string out = prefix;
  out += hp->bracketed ? "[" + hp->host + "]" : hp->host;
  if (!hp->port.empty()) out += ":" + hp->port;
  return out;
}

namespace {

bool scheme_char(char c) { return c == '+' || (host_char(c) && c != '_' && static_cast<unsigned char>(c) < 0x80); }

// Where a URL inside a text ends: at a blank or a quoting character.
bool url_end(char c) { return c != '\0' && std::strchr(" \t\n\r\"'<>`", c) != nullptr; }

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr const char k_uuid_shape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr size_t k_uuid_length = sizeof k_uuid_shape - 1;

// Whether `piece` reads as the first piece.size() characters of a UUID
// (8-4-4-4-12 hexadecimal digits).
bool uuid_shaped(std::string_view piece) {
  for (size_t k = 0; k < piece.size(); ++k)
    if (k_uuid_shape[k] == '-' ? piece[k] != '-' : !hex_char(piece[k])) return false;
  return true;
}

// A UUID starts at `at`, not inside a longer run of such digits.
bool uuid_at(std::string_view text, size_t at) {
  if (text.size() - at < k_uuid_length || (at > 0 && hex_char(text[at - 1]))) return false;
  return uuid_shaped(text.substr(at, k_uuid_length)) &&
         (text.size() - at == k_uuid_length || !hex_char(text[at + k_uuid_length]));
}

constexpr std::string_view k_redacted = "[redacted]";

// Another program's text made plain: a terminal's control sequences (ESC
// "[", parameters, the final byte) and every other control character (C0,
// DEL and C1, raw or as UTF-8) out, and every byte outside a well-formed
// UTF-8 sequence, so what is left holds none and makes none; a tab or line
// break becomes a blank, so the words it parted stay apart; JSON's escaped
// "\/" becomes "/"; blanks at the end go. False when the memory was refused.
bool plain_text(std::string_view text, std::string *out) {
  if (!alloc_try_reserve(out, text.size())) return false;
  work_count(work_reader::redact, text.size());
  bool odd_backslashes = false;  // `out` ends in an odd run of backslashes
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_sequence_length(text, i);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      for (i += 2; i < text.size() && text[i] >= 0x20 && text[i] <= 0x3f; ++i) {
      }
      if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7e) ++i;  // no final byte: what stands there stays
    } else if (n == 0 || c < 0x20 || c == 0x7f || c1_at(text, i)) {
      if (c == '\t' || c == '\n' || c == '\v' || c == '\f') {
        out->push_back(' ');
        odd_backslashes = false;
      }
      i += n ? n : 1;
    } else if (c == '/' && odd_backslashes) {
      out->back() = '/';
      odd_backslashes = false;
      ++i;
    } else {
      out->append(text.substr(i, n));
      odd_backslashes = c == '\\' && !odd_backslashes;
      i += n;
    }
  }
  while (!out->empty() && out->back() == ' ') out->pop_back();
  return true;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// What a key's name makes of its value.
enum class name_rule : uint8_t {
  none,    // no secret
  whole,   // a secret when the name is the whole key
  ends,    // a secret when the key ends in the name
  joined,  // ends, the name a word of its own ("api_key", "secretKey")
  pairs,   // ends, the value a list of "name=value" pairs ("a=1; b=2")
};

struct secret_name {
  std::string_view name;
  name_rule rule;
};

// The names whose values are secrets, as a key reads folded to lower case
// without "-" and "_" (privateKey, private_key and private-key alike); the
// first that matches decides. "pass" must be the whole key ("bypass" is
// none), "key" must stand as a word of its own and not alone ("monkey" is
// none), and a public key is none.
constexpr secret_name k_secret_names[] = {
    {"publickey", name_rule::none}, {"pubkey", name_rule::none},         {"pass", name_rule::whole},
    {"password", name_rule::ends},  {"passwd", name_rule::ends},         {"passphrase", name_rule::ends},
    {"psk", name_rule::ends},       {"auth", name_rule::ends},           {"authstr", name_rule::ends},
    {"uuid", name_rule::ends},      {"token", name_rule::ends},          {"secret", name_rule::ends},
    {"privatekey", name_rule::ends}, {"presharedkey", name_rule::ends},  {"secretkey", name_rule::ends},
    {"apikey", name_rule::ends},    {"authorization", name_rule::ends},  {"cookie", name_rule::pairs},
    {"key", name_rule::joined},
};
constexpr size_t k_key_max = 32;

// Whether the word's last `tail` letters start a word of their own: after
// a "_" or "-", or a capital after a small letter.
bool joined_tail(std::string_view word, size_t tail) {
  if (word.size() <= tail) return false;
  const char before = word[word.size() - tail - 1], first = word[word.size() - tail];
  return before == '_' || before == '-' || (first >= 'A' && first <= 'Z' && before >= 'a' && before <= 'z');
}

name_rule secret_rule(std::string_view word) {
  if (word.size() > k_key_max) return name_rule::none;
  char folded[k_key_max];
  size_t n = 0;
  for (char c : word)
    if (c != '-' && c != '_') folded[n++] = ascii_fold(c);
  const std::string_view key(folded, n);
  for (const secret_name &name : k_secret_names) {
    if (!key.ends_with(name.name) || (name.rule == name_rule::whole && key.size() != name.name.size()) ||
        (name.rule == name_rule::joined && (key.size() == name.name.size() || !joined_tail(word, name.name.size()))))
      continue;
    return name.rule;
  }
  return name_rule::none;
}

// Where a word that is not quoted ends.
bool value_end(char c) { return std::strchr(" ,;&\"')]}<>", c) != nullptr; }

// What parts words for the user information of a URL without its scheme
// ("alice:secret@host"): a blank, a quote or a bracket.
bool user_boundary(char c) { return std::strchr(" \"'`<>()[]{}", c) != nullptr; }

// A word before a value that is no value itself: "Bearer x", "Basic x",
// YAML's block scalars ("|", ">-") whose text is on the lines after.
bool names_the_next(std::string_view word) {
  if (ascii_ci_equals(word, "bearer") || ascii_ci_equals(word, "basic")) return true;
  return !word.empty() && word.size() <= 3 && (word[0] == '|' || word[0] == '>') &&
         word.find_first_not_of("+-0123456789", 1) == std::string_view::npos;
}

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A URL written percent-encoded whole, decoded where the byte is printable
// ASCII; any other escape stays as it is, so no control character and no
// byte outside UTF-8 can be made of one.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int byte = text[i] == '%' && i + 2 < text.size() && hex_char(text[i + 1]) && hex_char(text[i + 2])
                         ? hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])
                         : 0;
    if (byte > 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One pass over a plain text: a copy of it in `out` with every secret
// replaced, and in `carry` what its end leaves to the line after it.
class free_text {
 public:
  free_text(std::string_view s, std::string &out, redact_carry &carry) : s_(s), n_(s.size()), out_(out), carry_(carry) {}

  void run() {
    size_t i = resume();
    while (i < n_) {
      work_count(work_reader::redact);
      if (const size_t sep = url_separator(i)) {
        i = url(i, sep);
        continue;
      }
      const char c = s_[i];
      if (c == '@' && colon_) hide(std::max(token_, copied_), i);
      if (user_boundary(c)) {
        token_ = i + 1;
        colon_ = false;
      } else if (c == ':') {
        colon_ = true;
      }
      const size_t at = i;
      if (uuid_at(s_, i)) {
        // What follows the UUID is a word of its own, as it is once the
        // UUID reads "[redacted]".
        put(i, k_redacted, i + k_uuid_length);
        i = word_end_ = copied_;
      } else if (const size_t body = private_key_begins(i)) {
        i = private_key(body);
      } else if (i >= word_end_ && key_char(c)) {
        i = key(i);
      } else {
        ++i;
      }
      if (i > at + 1) {  // what was passed over is done with: no user information spans it
        token_ = i;
        colon_ = false;
      }
    }
    out_.append(s_.substr(copied_));
  }

 private:
  void put(size_t start, std::string_view instead, size_t end) {
    out_.append(s_.substr(copied_, start - copied_)).append(instead);
    copied_ = end;
  }
  void hide(size_t start, size_t end) {
    work_count(work_reader::redact, end - start);
    if (end > start) put(start, k_redacted, end);
  }
  size_t blanks(size_t at) const {
    const size_t from = at;
    while (at < n_ && s_[at] == ' ') ++at;
    work_count(work_reader::redact, at - from);
    return at;
  }
  size_t word(size_t at) const {
    const size_t from = at;
    while (at < n_ && !value_end(s_[at])) ++at;
    work_count(work_reader::redact, at - from);
    return at;
  }
  bool hidden_at(size_t at) const { return s_.compare(at, k_redacted.size(), k_redacted) == 0; }

  // Where the line starts for its own forms once what the line before left
  // is taken: the value it named, the rest of its list, its private key.
  size_t resume() {
    const redact_carry left = carry_;
    carry_ = redact_carry::none;
    if (left == redact_carry::value) return value(blanks(0), name_rule::ends);
    if (left == redact_carry::list) return list(0);
    if (left == redact_carry::private_key) return private_key(0);
    return 0;
  }

  // "://", or "%3A%2F%2F" in a URL written percent-encoded whole: its length.
  size_t url_separator(size_t at) const {
    if (s_.compare(at, 3, "://") == 0) return 3;
    constexpr std::string_view encoded = "%3a%2f%2f";
    return s_[at] == '%' && ascii_ci_at(s_, at, encoded) ? encoded.size() : 0;
  }

  // The URL around the separator at `at`, reduced where it stands (up to a
  // blank or a quote; an encoded one decoded first, and what follows it in
  // the query it is in with it, as a URL that stands there once it is
  // reduced would have it).
  size_t url(size_t at, size_t sep) {
    size_t start = at, end = at + sep;
    while (start > copied_ && scheme_char(s_[start - 1])) --start;
    while (end < n_ && !url_end(s_[end])) ++end;
    work_count(work_reader::redact, end - start);
    const std::string_view url = s_.substr(start, end - start);
    put(start, kx_redact_url(sep == 3 ? std::string(url) : percent_decoded(url)), end);
    token_ = end;
    colon_ = false;
    return end;
  }

  // Where the body of a private key's block starts, when "-----BEGIN ",
  // capitals ending in "PRIVATE KEY" and "-----" start at `at`; 0 otherwise.
  size_t private_key_begins(size_t at) const {
    constexpr std::string_view begin = "-----BEGIN ", label = "PRIVATE KEY", dashes = "-----";
    if (s_[at] != '-' || s_.compare(at, begin.size(), begin) != 0) return 0;
    size_t end = at + begin.size();
    while (end < n_ && ((s_[end] >= 'A' && s_[end] <= 'Z') || (s_[end] >= '0' && s_[end] <= '9') || s_[end] == ' '))
      ++end;
    work_count(work_reader::redact, end - at);
    const std::string_view name = s_.substr(at + begin.size(), end - at - begin.size());
    return name.ends_with(label) && s_.compare(end, dashes.size(), dashes) == 0 ? end + dashes.size() : 0;
  }

  // A private key's body, from `at` to its "-----END" line, or to the end
  // of the text (the lines after it hold the rest). The "-----END" stays as
  // it is, so that the block ends there when the text is read again.
  size_t private_key(size_t at) {
    constexpr std::string_view end_mark = "-----END";
    size_t end = s_.find(end_mark, at);
    if (end == std::string_view::npos) {
      end = n_;
      carry_ = redact_carry::private_key;
    }
    const size_t first = blanks(at);
    size_t last = end;
    while (last > first && s_[last - 1] == ' ') --last;
    hide(first, last);
    if (end == n_) return end;
    put(end + end_mark.size(), {}, end + end_mark.size());
    return copied_;
  }

  // The word at `at` and, for one named for a secret, its value: past a
  // quoted key's closing quote, a "=" or ":" between blanks, or for a flag
  // ("--password x", "-password x") the next word alone.
  size_t key(size_t at) {
    for (word_end_ = at; word_end_ < n_ && key_char(s_[word_end_]); ++word_end_) {
    }
    work_count(work_reader::redact, word_end_ - at);
    const std::string_view word = s_.substr(at, word_end_ - at);
    const name_rule rule = secret_rule(word);
    if (rule == name_rule::none) return at + 1;
    size_t next = word_end_;
    if (next < n_ && s_[next] == '\\') ++next;
    if (next < n_ && (s_[next] == '"' || s_[next] == '\'')) ++next;
    next = blanks(next);
    if (next < n_ && (s_[next] == '=' || s_[next] == ':') && url_separator(next) == 0)  // "pass://" is a URL's scheme
      next = blanks(next + 1);
    else if (word[0] != '-' || (next == word_end_ && next < n_))
      return at + 1;
    return std::max(at + 1, value(next, rule));
  }

  // A secret's value at `at`: a quoted text's content, a word ("Bearer" and
  // the like with the word after them), or each value of a list; an object
  // is left to its own keys. Nothing on the line: the next line's first
  // value is the one. Returns where the text goes on.
  size_t value(size_t at, name_rule rule) {
    if (at == n_) {
      carry_ = redact_carry::value;
      return n_;
    }
    if (hidden_at(at)) return at + k_redacted.size();
    if (s_[at] == '{') return at;
    if (s_[at] == '[') return list(at + 1);
    const bool escaped = s_[at] == '\\' && at + 1 < n_ && (s_[at + 1] == '"' || s_[at + 1] == '\'');
    if (escaped || s_[at] == '"' || s_[at] == '\'') return quoted(at + escaped, escaped);
    size_t end = word(at);
    while (rule == name_rule::pairs && end < n_ && s_[end] == ';') end = word(blanks(end + 1));
    if (names_the_next(s_.substr(at, end - at))) {
      const size_t next = blanks(end);
      if (next == n_) carry_ = redact_carry::value;
      if (next > end) end = word(next);
    }
    hide(at, end);
    return end;
  }

  // A quoted value's content from its opening quote at `open`, up to the
  // closing quote (a backslash escapes a character), or for a quote escaped
  // itself (JSON inside a JSON string) up to the next escaped quote. Returns
  // the place past the closing quote.
  size_t quoted(size_t open, bool escaped) {
    const char quote = s_[open];
    size_t end = open + 1;
    for (; end < n_; ++end) {
      if (s_[end] == quote && !escaped) break;
      if (s_[end] != '\\') continue;
      if (escaped && end + 1 < n_ && s_[end + 1] == quote) break;
      if (!escaped) ++end;
    }
    end = std::min(end, n_);
    hide(open + 1, end);
    return std::min(end + 1 + escaped, n_);
  }

  // The values of a list (nested lists flattened) up to its "]", or to the
  // end of the text (the rest is on the lines after); an object in it is
  // left to its own keys.
  size_t list(size_t at) {
    for (size_t depth = 1;;) {
      const size_t from = at;
      while (at < n_ && (s_[at] == ' ' || s_[at] == ',')) ++at;
      work_count(work_reader::redact, at - from + 1);
      if (at == n_) {
        carry_ = redact_carry::list;
        return n_;
      }
      if (s_[at] == '{') return at;
      if (s_[at] == ']') {
        if (--depth == 0) return at + 1;
        ++at;
      } else if (s_[at] == '[' && !hidden_at(at)) {
        ++depth;
        ++at;
      } else {
        at = std::max(at + 1, value(at, name_rule::ends));
      }
    }
  }

  std::string_view s_;
  size_t n_;
  std::string &out_;
  redact_carry &carry_;
  size_t copied_ = 0;    // text before this is in `out_`
  size_t word_end_ = 0;  // where the last word looked at ends
  size_t token_ = 0;     // where the word that may be a URL's user information starts
  bool colon_ = false;   // that word holds a ":"
};

// How much of a redacted text cut at its end is settled: a piece at its end
// that more text could have made a secret the redaction hides (a UUID's
// start, or a word with a ":" that an "@" would make a URL's user
// information) is not.
size_t settled_length(std::string_view s) {
  size_t end = s.size();
  for (size_t k = std::min(end, k_uuid_length - 1); k > 0; --k) {
    const size_t at = end - k;
    if ((at == 0 || !hex_char(s[at - 1])) && uuid_shaped(s.substr(at))) {
      end = at;
      break;
    }
  }
  size_t token = end;
  while (token > 0 && !user_boundary(s[token - 1])) --token;
  work_count(work_reader::redact, s.size() - token);
  return s.substr(token, end - token).find(':') == std::string_view::npos ? end : token;
}

std::string cut_mark(size_t bytes, bool unknown) {
  return unknown ? std::string("\u2026 [cut]") : "\u2026 [cut " + std::to_string(bytes) + " bytes]";
}

}  // namespace

std::string kx_redact_line(std::string_view raw, redact_carry *carry) {
  std::string text, out;
  if (!plain_text(raw, &text) || !alloc_try_reserve(&out, text.size())) return std::string(k_redacted);
  free_text(text, out, *carry).run();
  return out;
}

void kx_redact_carry_over(std::string_view text, redact_carry *carry) {
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    kx_redact_line(text.substr(start, end - start), carry);
    start = end + 1;
  }
}

std::string kx_redact_text(std::string_view text) {
  redact_carry carry = redact_carry::none;
  return kx_redact_line(text, &carry);
}

std::string kx_redact_excerpt(std::string_view text, size_t max, size_t lost, redact_carry *carry) {
  redact_carry none = redact_carry::none;
  std::string shown = kx_redact_line(text, carry ? carry : &none);
  size_t keep = lost ? settled_length(shown) : shown.size();
  if (keep == shown.size() && lost == 0 && shown.size() <= max) return shown;
  const bool unknown = lost == REDACT_LOST_UNKNOWN;
  const size_t known = unknown ? 0 : lost;
  const size_t room = max - std::min(max, cut_mark(shown.size() + known, unknown).size());
  if (keep > room) keep = utf8_cut_length(std::string_view(shown).substr(0, keep), room);
  const size_t cut = shown.size() - keep + known;
  shown.resize(keep);
  return shown.append(cut_mark(cut, unknown));
}
