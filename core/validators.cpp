// Validators and parsers of texts that reach commands, paths and rules.
#include "core/validators.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/string_utils.h"
#include "core/uci_access.h"
#include "platform/work_count.h"

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// inet_pton needs a terminated copy; max_len bounds it.
bool pton(int family, std::string_view text, size_t max_len, void *out) {
  if (text.empty() || text.size() > max_len || has_nul(text)) return false;
  char buf[64];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(family, buf, out) == 1;
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  if (name[0] == '.' || name[0] == '-') return false;
  if (name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool parse_ipv4(std::string_view text, uint32_t &out) {
  uint32_t address = 0, part = 0;
  int parts = 0;
  bool digits = false;  // the part under way has one
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits && part == 0) return false;
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (part > 255 || (!digits && ++parts > 4)) return false;
      digits = true;
    } else if (c == '.' && digits && parts < 4) {
      address = address << 8 | part;
      part = 0;
      digits = false;
    } else {
      return false;
    }
  }
  if (parts < 4) return false;
  out = address << 8 | part;
  return true;
}

bool is_valid_ipv4(std::string_view text) {
  uint32_t address;
  return parse_ipv4(text, address);
}

bool is_valid_ipv6(std::string_view text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return pton(AF_INET6, text, 45, buf);
}

bool is_valid_ip(std::string_view text) {
  return !text.empty() && (is_valid_ipv4(text) || is_valid_ipv6(text));
}

bool is_valid_mac(std::string_view text) {
  if (text.size() != 17) return false;
  char sep = text[2];
  if (sep != ':' && sep != '-') return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (text[i] != sep) return false;
    } else if (!is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

bool is_hex_string(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_hex);
}

bool is_valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '+';
  });
}

bool is_safe_path(std::string_view path, std::string_view base) {
  if (path.empty() || has_nul(path) || has_nul(base)) return false;
  if (contains(path, "..") || contains(path, "//")) return false;
  if (!base.empty()) {
    if (path.substr(0, base.size()) != base) return false;
    if (base.back() != '/' && path.size() > base.size() && path[base.size()] != '/') return false;
  }
  for (std::string_view special : {"/proc/", "/sys/", "/dev/"}) {
    if (contains(path, special)) {
      if (!contains(base, "/proc/") && !contains(base, "/sys/") && !contains(base, "/dev/")) return false;
      break;
    }
  }
  for (std::string_view secret : {"/etc/passwd", "/etc/shadow", "/etc/ssh/", "/root/.ssh/"}) {
    if (contains(path, secret) && !contains(base, secret)) return false;
  }
  return true;
}

bool is_valid_ipv4_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.find('/') != std::string_view::npos) return false;
  if (!is_valid_ipv4(addr)) return false;
  unsigned value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 32) return false;
  }
  return true;
}

bool is_valid_hostname(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name[0] == '.') name.remove_prefix(1);
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(is_alnum(c) || c == '-' || u >= 0x80)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool is_shell_safe_n(std::string_view text, size_t max_len) {
  if (text.empty() || text.size() > max_len) return false;
  // Characters a shell gives meaning to, plus line ends and the NUL that
  // would cut a C string short.
  static constexpr std::string_view k_refused("\n\r\"#$&'()*;<>?[]\\`{}|~\0", 24);
  return text.find_first_of(k_refused) == std::string_view::npos;
}

bool is_shell_safe(std::string_view text) { return is_shell_safe_n(text, 512); }

bool is_valid_url_chars(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  static constexpr std::string_view k_extra("#%&+-./:=?@_");
  return std::all_of(url.begin(), url.end(),
                     [](char c) { return is_alnum(c) || k_extra.find(c) != std::string_view::npos; });
}

bool is_valid_http_url(std::string_view url) {
  if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") return false;
  return is_valid_url_chars(url);
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_ip_or_cidr_chars(std::string_view text) {
  if (text.empty() || text.size() > 43) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_hex(c) || c == '.' || c == ':' || c == '/'; });
}

bool is_ipv6_text(std::string_view text) { return text.find(':') != std::string_view::npos; }

bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool settings_api_is_v2() {
  char api[8];
  if (kx_uci_get("kestrelix", "settings", "api", api, sizeof api) != 0) return true;
  return strcmp(api, "v2") == 0;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_proc_net_addr(std::string_view hex, int family, std::array<uint8_t, 16> &out) {
  size_t bytes;
  if (family == AF_INET) {
    bytes = 4;
  } else if (family == AF_INET6) {
    bytes = 16;
  } else {
    return false;
  }
  if (hex.size() != bytes * 2) return false;
  std::array<uint8_t, 16> tmp{};
  for (size_t i = 0; i < bytes; ++i) {
    size_t pos = (i / 4) * 8 + (3 - i % 4) * 2;
    int hi = hex_digit_value(hex[pos]);
    int lo = hex_digit_value(hex[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    tmp[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  out = tmp;
  return true;
}

int lists_is_valid_ip_or_cidr(const char *text) {
  if (text == nullptr) return 0;
  return lists_is_valid_ip_or_cidr(std::string_view(text));
}

int lists_is_valid_ip_or_cidr(std::string_view text) {
  if (text.empty() || text.size() >= 128) return 0;
  const size_t slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  const bool ipv6 = addr.find(':') != std::string_view::npos;
  if (slash != std::string_view::npos) {
    // Digits only, which refuses a second '/' too.
    std::string_view suffix = text.substr(slash + 1);
    if (slash == 0 || suffix.empty()) return 0;
    unsigned long prefix = 0;
    for (char c : suffix) {
      if (c < '0' || c > '9') return 0;
      prefix = prefix * 10 + static_cast<unsigned long>(c - '0');
      if (prefix > 1000) prefix = 1000;  // beyond any limit; keeps the sum bounded
    }
    if (prefix > (ipv6 ? 128u : 32u)) return 0;
  }
  return (ipv6 ? is_valid_ipv6(addr) : is_valid_ipv4(addr)) ? 1 : 0;
}

bool normalize_ip_or_cidr(std::string_view text, std::string &out) {
  out.clear();
  if (has_nul(text) || !lists_is_valid_ip_or_cidr(text)) return false;
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  int family = is_ipv6_text(addr) ? AF_INET6 : AF_INET;
  unsigned char bin[sizeof(struct in6_addr)];
  if (!pton(family, addr, family == AF_INET6 ? 45 : 15, bin)) return false;
  char printed[INET6_ADDRSTRLEN];
  if (inet_ntop(family, bin, printed, sizeof printed) == nullptr) return false;
  if (slash == std::string_view::npos) {
    out = printed;
  } else {
    std::string suffix(text.substr(slash + 1));
    out = str_format("%s/%d", printed, safe_atoi(suffix));
  }
  return out.size() < NORMALIZED_IP_MAX;
}

// ---------------------------------------------------------------------------
// IDNA

namespace {

struct composition {
  uint32_t base;
  uint32_t mark;
  uint32_t composed;
};

// Canonical compositions of a letter with one of the marks U+0300, U+0301,
// U+0302, U+0303, U+0306, U+0308, U+030A, U+0327 that land on an accented
// Latin-1 letter or in the Cyrillic block, sorted by base and mark.
constexpr composition k_compositions[] = {
    {0x0041, 0x0300, 0x00C0}, {0x0041, 0x0301, 0x00C1}, {0x0041, 0x0302, 0x00C2}, {0x0041, 0x0303, 0x00C3},
    {0x0041, 0x0308, 0x00C4}, {0x0041, 0x030A, 0x00C5}, {0x0043, 0x0327, 0x00C7}, {0x0045, 0x0300, 0x00C8},
    {0x0045, 0x0301, 0x00C9}, {0x0045, 0x0302, 0x00CA}, {0x0045, 0x0308, 0x00CB}, {0x0049, 0x0300, 0x00CC},
    {0x0049, 0x0301, 0x00CD}, {0x0049, 0x0302, 0x00CE}, {0x0049, 0x0308, 0x00CF}, {0x004E, 0x0303, 0x00D1},
    {0x004F, 0x0300, 0x00D2}, {0x004F, 0x0301, 0x00D3}, {0x004F, 0x0302, 0x00D4}, {0x004F, 0x0303, 0x00D5},
    {0x004F, 0x0308, 0x00D6}, {0x0055, 0x0300, 0x00D9}, {0x0055, 0x0301, 0x00DA}, {0x0055, 0x0302, 0x00DB},
    {0x0055, 0x0308, 0x00DC}, {0x0059, 0x0301, 0x00DD}, {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0301, 0x00E1},
    {0x0061, 0x0302, 0x00E2}, {0x0061, 0x0303, 0x00E3}, {0x0061, 0x0308, 0x00E4}, {0x0061, 0x030A, 0x00E5},
    {0x0063, 0x0327, 0x00E7}, {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0301, 0x00E9}, {0x0065, 0x0302, 0x00EA},
    {0x0065, 0x0308, 0x00EB}, {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0302, 0x00EE},
    {0x0069, 0x0308, 0x00EF}, {0x006E, 0x0303, 0x00F1}, {0x006F, 0x0300, 0x00F2}, {0x006F, 0x0301, 0x00F3},
    {0x006F, 0x0302, 0x00F4}, {0x006F, 0x0303, 0x00F5}, {0x006F, 0x0308, 0x00F6}, {0x0075, 0x0300, 0x00F9},
    {0x0075, 0x0301, 0x00FA}, {0x0075, 0x0302, 0x00FB}, {0x0075, 0x0308, 0x00FC}, {0x0079, 0x0301, 0x00FD},
    {0x0079, 0x0308, 0x00FF}, {0x0406, 0x0308, 0x0407}, {0x0410, 0x0306, 0x04D0}, {0x0413, 0x0301, 0x0403},
    {0x0415, 0x0300, 0x0400}, {0x0415, 0x0308, 0x0401}, {0x0416, 0x0306, 0x04C1}, {0x0417, 0x0308, 0x04DE},
    {0x0418, 0x0300, 0x040D}, {0x0418, 0x0306, 0x0419}, {0x0418, 0x0308, 0x04E4}, {0x041A, 0x0301, 0x040C},
    {0x041E, 0x0308, 0x04E6}, {0x0423, 0x0306, 0x040E}, {0x0423, 0x0308, 0x04F0}, {0x0427, 0x0308, 0x04F4},
    {0x042B, 0x0308, 0x04F8}, {0x042D, 0x0308, 0x04EC}, {0x0430, 0x0306, 0x04D1}, {0x0433, 0x0301, 0x0453},
    {0x0435, 0x0300, 0x0450}, {0x0435, 0x0308, 0x0451}, {0x0436, 0x0306, 0x04C2}, {0x0437, 0x0308, 0x04DF},
    {0x0438, 0x0300, 0x045D}, {0x0438, 0x0306, 0x0439}, {0x0438, 0x0308, 0x04E5}, {0x043A, 0x0301, 0x045C},
    {0x043E, 0x0308, 0x04E7}, {0x0443, 0x0306, 0x045E}, {0x0443, 0x0308, 0x04F1}, {0x0447, 0x0308, 0x04F5},
    {0x044B, 0x0308, 0x04F9}, {0x044D, 0x0308, 0x04ED}, {0x0456, 0x0308, 0x0457},
};
static_assert(std::size(k_compositions) == 87);

constexpr size_t k_label_code_points_max = 256;
// The longest label of a host name, and the length of the prefix that
// starts an encoded one ("xn--").
constexpr size_t k_label_max = 63;
constexpr size_t k_ace_prefix_length = 4;

bool is_combining_mark(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489);
}

uint32_t compose(uint32_t base, uint32_t mark) {
  const auto *end = std::end(k_compositions);
  const auto *it = std::lower_bound(std::begin(k_compositions), end, composition{base, mark, 0},
                                    [](const composition &a, const composition &b) {
                                      return a.base != b.base ? a.base < b.base : a.mark < b.mark;
                                    });
  if (it == end || it->base != base || it->mark != mark) return 0;
  return it->composed;
}

// Strict UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points above U+10FFFF.
bool utf8_decode(std::string_view s, std::vector<uint32_t> &out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= s.size() && extra > 0) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    out.push_back(cp);
    if (out.size() > k_label_code_points_max) return false;
    i += extra + 1;
  }
  return true;
}

constexpr uint32_t k_base = 36, k_tmin = 1, k_tmax = 26, k_skew = 38, k_damp = 700;
constexpr uint32_t k_initial_bias = 72, k_initial_n = 128;

char punycode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / k_damp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((k_base - k_tmin) * k_tmax) / 2) {
    delta /= k_base - k_tmin;
    k += k_base;
  }
  return k + (k_base - k_tmin + 1) * delta / (delta + k_skew);
}

// RFC 3492 encoding of the code points; false on arithmetic overflow.
bool punycode_encode(const std::vector<uint32_t> &input, std::string &out) {
  constexpr uint32_t k_max = UINT32_MAX;
  out.clear();
  for (uint32_t cp : input) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  }
  uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = k_initial_n, delta = 0, bias = k_initial_bias;
  const uint32_t len = static_cast<uint32_t>(input.size());
  while (h < len) {
    work_count(work_reader::idna, 2 * input.size());  // the next code point looked for, then placed
    uint32_t m = k_max;
    for (uint32_t cp : input) {
      if (cp >= n && cp < m) m = cp;
    }
    if (m - n > (k_max - delta) / (h + 1)) return false;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t cp : input) {
      if (cp < n) {
        if (++delta == 0) return false;
      }
      if (cp == n) {
        uint32_t q = delta;
        for (uint32_t k = k_base;; k += k_base) {
          uint32_t t = k <= bias ? k_tmin : (k >= bias + k_tmax ? k_tmax : k - bias);
          if (q < t) break;
          out.push_back(punycode_digit(t + (q - t) % (k_base - t)));
          q = (q - t) / (k_base - t);
        }
        out.push_back(punycode_digit(q));
        bias = punycode_adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

bool label_to_ascii(std::string_view label, std::string &encoded) {
  if (!has_non_ascii(label)) {
    encoded.assign(label);
    return true;
  }
  work_count(work_reader::idna, label.size());
  std::vector<uint32_t> cps;
  if (!utf8_decode(label, cps)) return false;
  if (cps.size() > 1) {
    std::vector<uint32_t> composed;
    composed.reserve(cps.size());
    for (size_t i = 0; i < cps.size(); ++i) {
      if (i + 1 < cps.size() && is_combining_mark(cps[i + 1])) {
        uint32_t c = compose(cps[i], cps[i + 1]);
        if (c != 0) {
          composed.push_back(c);
          ++i;
          continue;
        }
      }
      composed.push_back(cps[i]);
    }
    cps.swap(composed);
  }
  // Every code point takes at least one character of the encoding: a label
  // of more than fit is refused before its encoding costs a pass over the
  // label per letter past ASCII.
  if (cps.size() > k_label_max - k_ace_prefix_length) return false;
  std::string puny;
  if (!punycode_encode(cps, puny)) return false;
  encoded = "xn--" + puny;
  return encoded.size() <= k_label_max;
}

}  // namespace

int idna_to_ascii(const char *host, std::string &out, size_t out_size) {
  if (host == nullptr) return -1;
  return idna_to_ascii(std::string_view(host), out, out_size);
}

int idna_to_ascii(std::string_view host, std::string &out, size_t out_size) {
  out.clear();
  if (has_nul(host)) return -1;
  if (!has_non_ascii(host)) {
    if (host.size() >= out_size) return -1;
    out.assign(host);
    return 0;
  }
  if (host.size() >= 760) return -1;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string encoded;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    size_t end = dot == std::string_view::npos ? host.size() : dot;
    std::string_view label = host.substr(start, end - start);
    if (!label.empty()) {
      if (!label_to_ascii(label, encoded)) return -1;
      size_t needed = out.size() + (out.empty() ? 0 : 1) + encoded.size();
      if (needed >= out_size) return -1;
      if (!out.empty()) out.push_back('.');
      out.append(encoded);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() > 253) return -1;
  return 0;
}
