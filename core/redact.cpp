// Redaction of links and URLs for logs.
#include "core/redact.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base64.h"
#include "core/json_helpers.h"
#include "core/validators.h"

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
  // The server follows the user information; a password may hold "@", "/",
  // "?" or "#" unencoded, so every "@" is a candidate, first to last.
  for (size_t at = rest.find('@'); !hp && at != std::string_view::npos; at = rest.find('@', at + 1)) {
    std::string_view seg = rest.substr(at + 1);
    seg = seg.substr(0, seg.find_first_of("/?#"));
    if (seg.find('@') != std::string_view::npos) continue;
    hp = parse_host_port(seg);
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

}  // namespace

std::string kx_redact_text(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in `out`
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      size_t start = i;
      while (start > copied && scheme_char(text[start - 1])) --start;
      size_t end = i + 3;
      while (end < text.size() && !url_end(text[end])) ++end;
      out.append(text.substr(copied, start - copied)).append(kx_redact_url(text.substr(start, end - start)));
      copied = i = end;
    } else if (uuid_at(text, i)) {
      out.append(text.substr(copied, i - copied)).append("[redacted]");
      copied = i = i + k_uuid_length;
    } else {
      ++i;
    }
  }
  return out.append(text.substr(copied));
}
