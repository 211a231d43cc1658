#include "proxy/relay_rebuild.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxBase64Depth = 3;
constexpr uint32_t kZwj = 0x200D;
constexpr uint32_t kReplacement = 0xFFFD;

// One code point of UTF-8 text; an invalid sequence is its first byte.
uint32_t code_point(const std::string &s, size_t i, size_t &len) {
  unsigned char c = s[i];
  len = 1;
  int extra = c >= 0xF8 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) return c;
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; k++) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (d & 0x3F);
  }
  len = size_t(extra) + 1;
  return cp;
}

bool is_invisible(uint32_t cp) {
  return cp == 0xA0 || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200D) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}
bool is_space(uint32_t cp) { return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f'; }
bool is_blank(uint32_t cp) { return cp == ' ' || cp == '\t' || cp == 0xA0; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_base64_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_';
}

std::string trim_cleaned(const std::string &s) {
  size_t first = std::string::npos, last = 0, len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    uint32_t cp = code_point(s, i, len);
    if (is_space(cp) || is_invisible(cp)) continue;
    if (first == std::string::npos) first = i;
    last = i + len;
  }
  return first == std::string::npos ? std::string() : s.substr(first, last - first);
}

bool ci_starts(const std::string &s, size_t at, const char *prefix) {
  size_t n = strlen(prefix);
  return s.size() >= at + n && strncasecmp(s.c_str() + at, prefix, n) == 0;
}

bool ci_contains(const std::string &s, const char *needle) {
  for (size_t i = 0; i < s.size(); i++)
    if (ci_starts(s, i, needle)) return true;
  return false;
}

std::vector<std::string> split_lines(const std::string &s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, (nl == std::string::npos ? s.size() : nl) - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Length of the scheme at the start of the text ("://" follows), else 0.
size_t scheme_length(const std::string &s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && i <= 32 && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
  if (i > 32 || s.compare(i, 3, "://") != 0) return 0;
  return i;
}

const char *const kAlwaysPlausible[] = {
    "vless", "vmess", "ss", "ssr", "trojan", "trojan-go", "hysteria", "hysteria2", "hy2", "tuic", "wireguard", "wg",
    "socks", "socks4", "socks4a", "socks5", "socks5h", "anytls", "naive+https", "naive+quic", "ssh", "mieru",
    "juicity", "happ", "snell", "shadowtls", "warp", "hiddify", "sing-box", "clash", "nekoray", "v2rayng",
    "streisand", "shadowsocks", "shadowsocksr", "brook", "xray", "v2ray", "hysteria1", "quic", "http2", "grpc"};
const char *const kNeverPlausible[] = {"file",  "ftp",   "ftps",   "data",   "blob",    "ws",
                                       "wss",   "mailto", "javascript", "about", "chrome", "chrome-extension",
                                       "moz-extension", "android-app", "intent", "tel", "sms"};

template <size_t N>
bool in_list(const char *const (&list)[N], const std::string &scheme) {
  for (const char *entry : list)
    if (strcasecmp(entry, scheme.c_str()) == 0) return true;
  return false;
}

// "#" then "#", a blank or "!"; or "#", a letter, letters/digits/-/_, then ":".
bool is_metadata_comment(const std::string &line) {
  if (line.size() < 2 || line[0] != '#') return false;
  if (line[1] == '#' || line[1] == ' ' || line[1] == '!') return true;
  if (!is_alpha(line[1])) return false;
  size_t i = 2;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-' || line[i] == '_')) i++;
  return i < line.size() && line[i] == ':';
}

void append_cp(std::string &out, const std::string &s, size_t i, size_t len) { out.append(s, i, len); }

// ---------------------------------------------------------------- JSON

bool looks_like_json(const std::string &t) {
  if (t.size() < 2) return false;
  bool matched = (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
  return matched && t.find('"') != std::string::npos && t.find(':') != std::string::npos;
}

int rebuild_json(std::string &out, const std::string &t, unsigned *entries) {
  unsigned servers = 0;
  bool in_string = false;
  std::string current;
  size_t len = 0;
  for (size_t i = 0; i < t.size(); i += len) {
    uint32_t cp = code_point(t, i, len);
    if (!in_string) {
      append_cp(out, t, i, len);
      if (cp == '"') {
        in_string = true;
        current.clear();
      }
      continue;
    }
    if (cp == '\\' && i + 1 < t.size()) {
      out.append(t, i, 2);
      current.append(t, i, 2);
      len = 2;
      continue;
    }
    if (cp == '"') {
      in_string = false;
      if (strcasecmp(current.c_str(), "server") == 0) servers++;
      out.push_back('"');
      continue;
    }
    if (cp == '\n' || cp == '\r' || (is_invisible(cp) && cp != kZwj && cp != 0xA0)) continue;
    if (cp == ' ' || cp == '\t' || cp == 0xA0) {
      size_t run = 0, j = i, l = 0;
      while (j < t.size() && is_blank(code_point(t, j, l))) {
        j += l;
        run++;
      }
      if (run == 1 && j < t.size()) {
        out.push_back(' ');
        current.push_back(' ');
      }
      len = j - i;
      continue;
    }
    append_cp(out, t, i, len);
    current.append(t, i, len);
  }
  out.push_back('\n');
  *entries = servers;
  return RELAY_KIND_JSON;
}

// ---------------------------------------------------------------- Base64

bool base64_candidate(const std::string &t) {
  size_t significant = 0, len = 0;
  bool letter = false;
  for (size_t i = 0; i < t.size(); i += len) {
    uint32_t cp = code_point(t, i, len);
    if (is_space(cp) || is_invisible(cp)) continue;
    if (cp == kReplacement || (cp < 0x80 && is_base64_char(char(cp)))) {
      significant++;
      letter = letter || (cp < 0x80 && is_alpha(char(cp)));
      continue;
    }
    return false;
  }
  return significant > 23 && letter;
}

bool base64_decode(const std::string &t, std::string &decoded) {
  uint32_t acc = 0;
  int bits = 0;
  size_t groups = 0, len = 0;
  for (size_t i = 0; i < t.size(); i += len) {
    uint32_t cp = code_point(t, i, len);
    if (is_space(cp) || is_invisible(cp) || cp == '=') continue;
    int value;
    if (cp == kReplacement) value = 0;
    else if (cp >= 'A' && cp <= 'Z') value = int(cp - 'A');
    else if (cp >= 'a' && cp <= 'z') value = int(cp - 'a') + 26;
    else if (cp >= '0' && cp <= '9') value = int(cp - '0') + 52;
    else if (cp == '+' || cp == '-') value = 62;
    else if (cp == '/' || cp == '_') value = 63;
    else return false;
    groups++;
    acc = (acc << 6) | uint32_t(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return groups % 4 != 1 && !decoded.empty();
}

bool decoded_usable(const std::string &d) {
  size_t controls = 0;
  for (unsigned char c : d) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') controls++;
  }
  if (controls * 20 > d.size()) return false;
  size_t first = d.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  if (d[first] == '[' || d[first] == '{' || d.find("proxies:") != std::string::npos) return true;
  // Base64 within Base64: the depth bound ends the nesting.
  if (base64_candidate(d)) return true;
  for (size_t at = d.find("://"); at != std::string::npos; at = d.find("://", at + 3)) {
    size_t begin = at;
    while (begin > 0 && (is_alpha(d[begin - 1]) || is_digit(d[begin - 1]) || strchr("+-.", d[begin - 1]))) begin--;
    while (begin < at && !is_alpha(d[begin])) begin++;
    if (begin < at && relay_plausible_proxy_link(d.substr(begin, at - begin), d.c_str() + begin, d.size() - begin))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- YAML

bool yaml_structural(const std::string &line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return true;
  char c = line[i];
  if (strchr("#[]{}", c)) return true;
  if (c == '-' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '-')) return true;
  if (c == '"' || c == '\'') i++;
  size_t key = i;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || strchr("_.-", line[i]))) i++;
  if (i == key) return false;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) i++;
  return i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t');
}

void write_yaml_line(std::string &out, const std::string &line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) out.push_back(line[i++]);
  size_t len = 0;
  char before = 0;
  while (i < line.size()) {
    uint32_t cp = code_point(line, i, len);
    if (is_blank(cp)) {
      size_t run = 0, j = i, l = 0;
      while (j < line.size() && is_blank(code_point(line, j, l))) {
        j += l;
        run++;
      }
      if (j < line.size() && (run == 1 || before == ':' || before == '-' || before == ',')) out.push_back(' ');
      i = j;
      continue;
    }
    if (cp == '\r' || (is_invisible(cp) && cp != kZwj)) {
      i += len;
      continue;
    }
    out.append(line, i, len);
    before = char(line[i]);
    i += len;
  }
  out.push_back('\n');
}

int rebuild_yaml(std::string &out, const std::string &t, unsigned *entries) {
  std::vector<std::string> logical;
  for (const std::string &line : split_lines(t)) {
    if (logical.empty() || yaml_structural(line))
      logical.push_back(line);
    else
      logical.back() += line;
  }
  unsigned servers = 0;
  for (const std::string &line : logical) {
    size_t mark = out.size();
    write_yaml_line(out, line);
    if (ci_contains(out.substr(mark), "server:")) servers++;
  }
  *entries = servers;
  return RELAY_KIND_YAML;
}

bool looks_like_yaml(const std::string &t) {
  for (const std::string &line : split_lines(t))
    if (ci_starts(line, 0, "proxies:") || ci_starts(line, 0, "proxy-providers:") || ci_starts(line, 0, "proxy-groups:"))
      return true;
  return false;
}

// ---------------------------------------------------------------- link list

bool is_regional_indicator(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

void write_link(std::string &out, const std::string &link) {
  size_t hash = link.find('#');
  std::string scheme = link.substr(0, scheme_length(link));
  bool payload_base64 = strcasecmp(scheme.c_str(), "vmess") == 0 || strcasecmp(scheme.c_str(), "ss") == 0 ||
                        strcasecmp(scheme.c_str(), "ssr") == 0 || strcasecmp(scheme.c_str(), "shadowsocks") == 0 ||
                        strcasecmp(scheme.c_str(), "shadowsocksr") == 0;
  size_t len = 0, end = hash == std::string::npos ? link.size() : hash;
  for (size_t i = 0; i < end; i += len) {
    uint32_t cp = code_point(link, i, len);
    if (is_space(cp) || is_invisible(cp)) continue;
    if (cp == kReplacement) {
      if (payload_base64) out.push_back('A');
      continue;
    }
    out.append(link, i, len);
  }
  uint32_t previous = 0;
  for (size_t i = end; i < link.size(); i += len) {
    uint32_t cp = code_point(link, i, len);
    if (cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v') continue;
    if (is_blank(cp)) {
      size_t run = 0, j = i, l = 0;
      while (j < link.size() && is_blank(code_point(link, j, l))) {
        j += l;
        run++;
      }
      uint32_t next = j < link.size() ? code_point(link, j, l) : 0;
      if (run == 1 && j < link.size() && !(is_regional_indicator(previous) && is_regional_indicator(next)))
        out.push_back(' ');
      len = j - i;
      continue;
    }
    if (is_invisible(cp) && cp != kZwj) continue;
    if (cp == '%' && i + 3 < link.size() && link[i + 1] == '%' && is_hex(link[i + 2]) && is_hex(link[i + 3])) continue;
    out.append(link, i, len);
    previous = cp;
  }
  out.push_back('\n');
}

bool has_escape(const std::string &s) {
  for (size_t i = 0; i + 2 < s.size(); i++)
    if (s[i] == '%' && is_hex(s[i + 1]) && is_hex(s[i + 2])) return true;
  return false;
}

int rebuild_links(std::string &out, const std::string &t, unsigned flags, unsigned *entries) {
  bool html = flags & RELAY_REBUILD_HTML;
  enum { NONE, LINK, COMMENT } pending = NONE;
  std::string entry;
  unsigned links = 0;
  auto flush = [&]() {
    if (pending == LINK) {
      write_link(out, entry);
      links++;
    } else if (pending == COMMENT) {
      out += entry + "\n";
    }
    pending = NONE;
    entry.clear();
  };
  for (const std::string &raw : split_lines(t)) {
    std::string line = trim_cleaned(raw);
    size_t scheme = scheme_length(line);
    if (scheme) {
      flush();
      if (relay_plausible_proxy_link(line.substr(0, scheme), line.c_str(), line.size())) {
        pending = LINK;
        entry = line;
      }
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') {
      bool metadata = is_metadata_comment(line);
      if (pending == LINK && entry.find('#') == std::string::npos && !metadata) {
        entry += line;
        continue;
      }
      flush();
      if (!html || metadata) {
        pending = COMMENT;
        entry = line;
      }
      continue;
    }
    if (pending == LINK) {
      bool spaced = line.find_first_of(" \t") != std::string::npos;
      if (html && entry.find('#') != std::string::npos && spaced && !has_escape(line)) {
        flush();
        continue;
      }
      entry += line;
    } else if (pending == COMMENT) {
      if (html) {
        flush();
        continue;
      }
      entry += " " + line;
    }
  }
  flush();
  *entries = links;
  return links ? RELAY_KIND_URI_LIST : RELAY_KIND_NONE;
}

}  // namespace

bool relay_plausible_proxy_link(const std::string &scheme, const char *text, size_t length) {
  if (!text || length < scheme.size() + 7) return false;
  if (in_list(kNeverPlausible, scheme)) return false;
  if (in_list(kAlwaysPlausible, scheme)) return true;
  std::string rest(text + scheme.size(), length - scheme.size());
  if (rest.compare(0, 3, "://") != 0) return false;
  size_t stop = rest.find_first_of("#? \t\r\n\v\f", 3);
  size_t at = rest.find('@', 3);
  return at != std::string::npos && (stop == std::string::npos || at < stop);
}

int subscription_rebuild_list(std::string &out, const char *text, size_t length, unsigned flags, int depth,
                              unsigned *entries) {
  unsigned count = 0;
  if (entries) *entries = 0;
  if (!text) return RELAY_KIND_NONE;
  std::string t(text, length);
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  std::string unified;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < t.size() && t[i + 1] == '\n') i++;
    } else {
      unified.push_back(t[i]);
    }
  }
  t = trim_cleaned(unified);
  size_t mark = out.size();
  int kind = RELAY_KIND_NONE;
  if (looks_like_json(t)) {
    kind = rebuild_json(out, t, &count);
  } else {
    std::string decoded;
    if (depth < kMaxBase64Depth && base64_candidate(t) && base64_decode(t, decoded) && decoded_usable(decoded)) {
      kind = subscription_rebuild_list(out, decoded.data(), decoded.size(), flags & ~RELAY_REBUILD_HTML, depth + 1,
                                       &count);
    } else if (looks_like_yaml(t)) {
      kind = rebuild_yaml(out, t, &count);
    } else {
      kind = rebuild_links(out, t, flags, &count);
    }
  }
  if (kind == RELAY_KIND_NONE) {
    out.resize(mark);
    count = 0;
  }
  if (entries) *entries = count;
  return kind;
}
