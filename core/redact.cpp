// Redaction of links and URLs for logs.
#include "core/redact.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/ascii_case.h"
#include "core/base64.h"
#include "core/json_helpers.h"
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
  if (host.empty() || host.size() > k_host_max) return std::nullopt;
  for (char c : host) {
    if (!host_char(c)) return std::nullopt;
  }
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

// A UUID (8-4-4-4-12 hexadecimal digits) starts at `at`, not inside a longer
// run of such digits.
bool uuid_at(std::string_view text, size_t at) {
  if (text.size() - at < k_uuid_length || (at > 0 && hex_char(text[at - 1]))) return false;
  for (size_t k = 0; k <= k_uuid_length; ++k) {
    const char c = at + k < text.size() ? text[at + k] : '\0';
    if (k_uuid_shape[k] == '-' ? c != '-' : hex_char(c) != (k_uuid_shape[k] == 'x')) return false;
  }
  return true;
}

constexpr std::string_view k_redacted = "[redacted]";

// A terminal's control sequences (ESC "[", parameters, the final byte) and
// every other control byte out; a tab or line break becomes a blank, so the
// words it parted stay apart, and blanks at the end go. False when the
// memory was refused.
bool without_controls(std::string_view text, std::string *out) {
  if (!alloc_try_reserve(out, text.size())) return false;
  work_count(work_reader::redact, text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      for (i += 2; i < text.size() && text[i] >= 0x20 && text[i] <= 0x3f; ++i) {
      }
      if (i == text.size() || text[i] < 0x40 || text[i] > 0x7e) --i;  // no final byte: what stands there stays
    } else if (c >= 0x20 && c != 0x7f) {
      out->push_back(text[i]);
    } else if (c == '\t' || c == '\n' || c == '\v' || c == '\f') {
      out->push_back(' ');
    }
  }
  while (!out->empty() && out->back() == ' ') out->pop_back();
  return true;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The names whose values are secrets, as a key reads folded to lower case
// without "-" and "_" (privateKey, private_key and private-key alike). A key
// that ends in one is one too ("obfs-password", "access_token"), but "pass"
// must be the whole key ("bypass" is none).
constexpr char k_secret_names[] =
    "password\0passwd\0passphrase\0pass\0psk\0auth\0authstr\0uuid\0token\0secret\0privatekey\0presharedkey\0"
    "secretkey\0apikey\0authorization\0";
constexpr size_t k_key_max = 32;

bool secret_key(std::string_view word) {
  if (word.size() > k_key_max) return false;
  char folded[k_key_max];
  size_t n = 0;
  for (char c : word)
    if (c != '-' && c != '_') folded[n++] = ascii_fold(c);
  const std::string_view key(folded, n);
  for (std::string_view name = k_secret_names; !name.empty(); name = name.data() + name.size() + 1)
    if (key.ends_with(name) && (name != "pass" || key.size() == name.size())) return true;
  return false;
}

// Where a word that is not quoted ends.
bool value_end(char c) { return std::strchr(" ,;&\"')]}<>", c) != nullptr; }

struct span {
  size_t start = 0, end = 0;
};

// A quoted value's content from its opening quote at `open`, up to the
// closing quote (a backslash escapes a character), or for a quote escaped
// itself (JSON inside a JSON string) up to the next escaped quote.
span quoted_value(std::string_view s, size_t open, bool escaped) {
  const char quote = s[open];
  size_t end = open + 1;
  for (; end < s.size(); ++end) {
    if (s[end] == quote && !escaped) break;
    if (s[end] != '\\') continue;
    if (escaped && end + 1 < s.size() && s[end + 1] == quote) break;
    if (!escaped) ++end;
  }
  return {open + 1, std::min(end, s.size())};
}

// The value after a key that ends at `at`: past its closing quote, a "=" or
// ":" between blanks, then a quoted text's content or a word ("Bearer" and
// "Basic" with the word after them). Empty when none follows, or when an
// object or array does (its own keys are looked at one by one).
span value_after(std::string_view s, size_t at) {
  const size_t from = at, n = s.size();
  if (at < n && s[at] == '\\') ++at;
  if (at < n && (s[at] == '"' || s[at] == '\'')) ++at;
  while (at < n && s[at] == ' ') ++at;
  if (at == n || (s[at] != '=' && s[at] != ':')) return {};
  for (++at; at < n && s[at] == ' '; ++at) {
  }
  work_count(work_reader::redact, at - from);
  if (at == n || s[at] == '{' || s[at] == '[') return {};
  const bool escaped = s[at] == '\\' && at + 1 < n && (s[at + 1] == '"' || s[at + 1] == '\'');
  if (escaped || s[at] == '"' || s[at] == '\'') return quoted_value(s, at + escaped, escaped);
  size_t end = at;
  while (end < n && !value_end(s[end])) ++end;
  const std::string_view word = s.substr(at, end - at);
  if ((ascii_ci_equals(word, "bearer") || ascii_ci_equals(word, "basic")) && end + 1 < n && s[end] == ' ')
    for (++end; end < n && !value_end(s[end]); ++end) {
    }
  return {at, end};
}

}  // namespace

std::string kx_redact_text(std::string_view raw) {
  std::string text, out;
  if (!without_controls(raw, &text) || !alloc_try_reserve(&out, text.size())) return std::string(k_redacted);
  const std::string_view s = text;
  size_t copied = 0;    // text before this is in `out`
  size_t word_end = 0;  // where the last word looked at ends
  auto put = [&](size_t start, std::string_view instead, size_t end) {
    out.append(s.substr(copied, start - copied)).append(instead);
    copied = end;
  };
  for (size_t i = 0; i < s.size();) {
    work_count(work_reader::redact);
    if (s.compare(i, 3, "://") == 0) {
      size_t start = i;
      while (start > copied && scheme_char(s[start - 1])) --start;
      size_t end = i + 3;
      while (end < s.size() && !url_end(s[end])) ++end;
      work_count(work_reader::redact, end - start);
      put(start, kx_redact_url(s.substr(start, end - start)), end);
      i = end;
    } else if (uuid_at(s, i)) {
      put(i, k_redacted, i + k_uuid_length);
      i = copied;
    } else if (i >= word_end && key_char(s[i])) {
      for (word_end = i; word_end < s.size() && key_char(s[word_end]); ++word_end) {
      }
      work_count(work_reader::redact, word_end - i);
      const span value = secret_key(s.substr(i, word_end - i)) ? value_after(s, word_end) : span{};
      work_count(work_reader::redact, value.end - value.start);
      if (value.end > value.start) put(value.start, k_redacted, value.end);
      i = std::max(i + 1, value.end);
    } else {
      ++i;
    }
  }
  return out.append(s.substr(copied));
}
