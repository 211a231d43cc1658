#include "proxy/relay_rebuild.h"

#include <cstdint>
#include <cstring>

#include "core/ascii_case.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr int kMaxBase64Depth = 3;
constexpr uint32_t kZwj = 0x200D;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What the scratch buffers are, named when their memory is refused.
constexpr const char *kUnifiedCopy = "a copy of the text with its line ends unified";
constexpr const char *kDecodedBase64 = "the Base64 text decoded";
constexpr const char *kJoinedEntry = "an entry joined from wrapped lines";


// One code point of UTF-8 text; an invalid sequence is its first byte.
uint32_t code_point(std::string_view s, size_t i, size_t &len) {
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

// The text without its leading and trailing white space and invisible
// characters.
std::string_view trim_cleaned(std::string_view s) {
  relay_count(s.size());
  size_t first = std::string_view::npos, last = 0, len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    uint32_t cp = code_point(s, i, len);
    if (is_space(cp) || is_invisible(cp)) continue;
    if (first == std::string_view::npos) first = i;
    last = i + len;
  }
  return first == std::string_view::npos ? std::string_view() : s.substr(first, last - first);
}

// The lines of a text one at a time, split at LF; what follows the last LF
// is a line too.
class line_reader {
 public:
  explicit line_reader(std::string_view text) : text_(text) {}
  bool next(std::string_view &line) {
    if (done_) return false;
    size_t nl = text_.find('\n', start_);
    relay_count_search(text_, start_, nl == std::string_view::npos ? nl : nl + 1);
    done_ = nl == std::string_view::npos;
    line = text_.substr(start_, (done_ ? text_.size() : nl) - start_);
    if (!done_) start_ = nl + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t start_ = 0;
  bool done_ = false;
};

// An entry made of consecutive lines: the first line where it is, a copy
// (its memory asked for) only once another line joins it.
class joined_lines {
 public:
  void start(std::string_view line) {
    first_ = line;
    copied_ = false;
  }
  bool join(std::string_view separator, std::string_view line) {
    relay_count(line.size());
    if (!copied_) {
      relay_count(first_.size());
      joined_.clear();
      if (!alloc_try_append(&joined_, first_.data(), first_.size())) return false;
      copied_ = true;
    }
    return alloc_try_append(&joined_, separator.data(), separator.size()) &&
           alloc_try_append(&joined_, line.data(), line.size());
  }
  std::string_view text() const { return copied_ ? std::string_view(joined_) : first_; }

 private:
  std::string_view first_;
  std::string joined_;
  bool copied_ = false;
};

// Length of the scheme at the start of the text ("://" follows), else 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && i <= 32 && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
  relay_count(i);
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
bool in_list(const char *const (&list)[N], std::string_view scheme) {
  for (const char *entry : list)
    if (ascii_ci_equals(scheme, entry)) return true;
  return false;
}

// How far a link of the scheme is a proxy link (one shorter than the scheme
// plus 7 characters never is): never, always, or when it carries user
// information.
enum class scheme_trust { never, always, with_user_info };

scheme_trust trust_of(std::string_view scheme) {
  if (in_list(kNeverPlausible, scheme)) return scheme_trust::never;
  if (in_list(kAlwaysPlausible, scheme)) return scheme_trust::always;
  return scheme_trust::with_user_info;
}

// Where the search for user information from `from` (just past "://")
// ends: the first "@", "#", "?" or white space, or npos.
size_t user_info_end(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("@#? \t\r\n\v\f", from);
  relay_count_search(text, from, end);
  return end;
}

// "#" then "#", a blank or "!"; or "#", a letter, letters/digits/-/_, then ":".
bool is_metadata_comment(std::string_view line) {
  if (line.size() < 2 || line[0] != '#') return false;
  if (line[1] == '#' || line[1] == ' ' || line[1] == '!') return true;
  if (!is_alpha(line[1])) return false;
  size_t i = 2;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-' || line[i] == '_')) i++;
  relay_count(i);
  return i < line.size() && line[i] == ':';
}

// ---------------------------------------------------------------- JSON

bool looks_like_json(std::string_view t) {
  if (t.size() < 2) return false;
  bool matched = (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
  if (!matched) return false;
  const size_t quote = t.find('"'), colon = quote == std::string_view::npos ? quote : t.find(':');
  relay_count_search(t, 0, quote);
  relay_count_search(t, 0, colon);
  return colon != std::string_view::npos;
}

// Whether the JSON string being written is "server": only as much of it is
// kept as that takes.
class server_name {
 public:
  void clear() { length_ = 0; }
  void add(std::string_view piece) {
    for (char c : piece) {
      if (length_ < sizeof kept_) kept_[length_] = c;
      if (length_ <= sizeof kept_) length_++;
    }
  }
  bool is_server() const { return ascii_ci_equals(std::string_view(kept_, length_), "server"); }

 private:
  char kept_[6] = {};
  size_t length_ = 0;
};

int rebuild_json(RelayTextBuffer &out, std::string_view t, unsigned *entries) {
  relay_count(t.size());
  unsigned servers = 0;
  bool in_string = false;
  server_name current;
  size_t len = 0;
  for (size_t i = 0; i < t.size(); i += len) {
    uint32_t cp = code_point(t, i, len);
    if (!in_string) {
      out.append(t.substr(i, len));
      if (cp == '"') {
        in_string = true;
        current.clear();
      }
      continue;
    }
    if (cp == '\\' && i + 1 < t.size()) {
      out.append(t.substr(i, 2));
      current.add(t.substr(i, 2));
      len = 2;
      continue;
    }
    if (cp == '"') {
      in_string = false;
      if (current.is_server()) servers++;
      out.append('"');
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
        out.append(' ');
        current.add(" ");
      }
      len = j - i;
      continue;
    }
    out.append(t.substr(i, len));
    current.add(t.substr(i, len));
  }
  out.append('\n');
  *entries = servers;
  return RELAY_KIND_JSON;
}

// ---------------------------------------------------------------- Base64

bool base64_candidate(std::string_view t) {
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
    relay_count(i);
    return false;
  }
  relay_count(t.size());
  return significant > 23 && letter;
}

// False when the text is no Base64 or its memory was refused (out says so).
bool base64_decode(std::string_view t, std::string *decoded, RelayTextBuffer &out) {
  relay_count(t.size());
  // Every character decodes to at most six bits.
  if (!alloc_try_reserve(decoded, t.size() / 4 * 3 + 3)) {
    out.refuse(kDecodedBase64);
    return false;
  }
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
      decoded->push_back(char((acc >> bits) & 0xFF));
    }
  }
  return groups % 4 != 1 && !decoded->empty();
}

// The next "://" at or after a position.
size_t next_scheme_end(std::string_view d, size_t from) {
  const size_t at = d.find("://", from);
  relay_count_search(d, from, at);
  return at;
}

// Some "://" in the text starts a plausible proxy link. A search for user
// information that ended without finding it holds for every later "://"
// before its end too, so the text is read once however many it holds.

bool holds_plausible_link(std::string_view d) {
  size_t searched_to = 0;
  for (size_t at = next_scheme_end(d, 0); at != std::string_view::npos; at = next_scheme_end(d, at + 3)) {
    size_t begin = at;
    while (begin > 0 && (is_alpha(d[begin - 1]) || is_digit(d[begin - 1]) || strchr("+-.", d[begin - 1]))) begin--;
    relay_count(at - begin);
    while (begin < at && !is_alpha(d[begin])) begin++;
    if (begin == at || d.size() - begin < at - begin + 7) continue;
    scheme_trust trust = trust_of(d.substr(begin, at - begin));
    if (trust == scheme_trust::always) return true;
    if (trust == scheme_trust::never || at < searched_to) continue;
    size_t end = user_info_end(d, at + 3);
    if (end != std::string_view::npos && d[end] == '@') return true;
    searched_to = end == std::string_view::npos ? d.size() : end;
  }
  return false;
}

bool decoded_usable(std::string_view d) {
  relay_count(2 * d.size());
  size_t controls = 0;
  for (unsigned char c : d) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') controls++;
  }
  if (controls * 20 > d.size()) return false;
  size_t first = d.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  if (d[first] == '[' || d[first] == '{' || d.find("proxies:") != std::string_view::npos) return true;
  // Base64 within Base64: the depth bound ends the nesting.
  return base64_candidate(d) || holds_plausible_link(d);
}

// ---------------------------------------------------------------- YAML

bool yaml_structural(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return true;
  char c = line[i];
  if (strchr("#[]{}", c)) return true;
  if (c == '-' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '-')) return true;
  if (c == '"' || c == '\'') i++;
  size_t key = i;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || strchr("_.-", line[i]))) i++;
  relay_count(i);
  if (i == key) return false;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) i++;
  return i < line.size() && line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t');
}

void write_yaml_line(RelayTextBuffer &out, std::string_view line) {
  relay_count(line.size());
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) out.append(line[i++]);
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
      if (j < line.size() && (run == 1 || before == ':' || before == '-' || before == ',')) out.append(' ');
      i = j;
      continue;
    }
    if (cp == '\r' || (is_invisible(cp) && cp != kZwj)) {
      i += len;
      continue;
    }
    out.append(line.substr(i, len));
    before = char(line[i]);
    i += len;
  }
  out.append('\n');
}

// Each logical line (a structural line and the wrapped lines after it) is
// joined and written before the next one is read.
int rebuild_yaml(RelayTextBuffer &out, std::string_view t, unsigned *entries) {
  unsigned servers = 0;
  joined_lines logical;
  auto write = [&] {
    size_t mark = out.text.size();
    write_yaml_line(out, logical.text());
    relay_count(out.text.size() - mark);
    if (ascii_ci_contains(std::string_view(out.text).substr(mark), "server:")) servers++;
  };
  line_reader lines(t);
  std::string_view line;
  bool first = true;
  while (lines.next(line)) {
    if (first || yaml_structural(line)) {
      if (!first) write();
      logical.start(line);
      first = false;
    } else if (!logical.join("", line)) {
      out.refuse(kJoinedEntry);
    }
  }
  write();
  *entries = servers;
  return RELAY_KIND_YAML;
}

bool looks_like_yaml(std::string_view t) {
  line_reader lines(t);
  for (std::string_view line; lines.next(line);)
    if (ascii_ci_at(line, 0, "proxies:") || ascii_ci_at(line, 0, "proxy-providers:") ||
        ascii_ci_at(line, 0, "proxy-groups:"))
      return true;
  return false;
}

// ---------------------------------------------------------------- link list

bool is_regional_indicator(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

void write_link(RelayTextBuffer &out, std::string_view link) {
  relay_count(2 * link.size());
  size_t hash = link.find('#');
  std::string_view scheme = link.substr(0, scheme_length(link));
  bool payload_base64 = ascii_ci_equals(scheme, "vmess") || ascii_ci_equals(scheme, "ss") ||
                        ascii_ci_equals(scheme, "ssr") || ascii_ci_equals(scheme, "shadowsocks") ||
                        ascii_ci_equals(scheme, "shadowsocksr");
  size_t len = 0, end = hash == std::string_view::npos ? link.size() : hash;
  for (size_t i = 0; i < end; i += len) {
    uint32_t cp = code_point(link, i, len);
    if (is_space(cp) || is_invisible(cp)) continue;
    if (cp == kReplacement) {
      if (payload_base64) out.append('A');
      continue;
    }
    out.append(link.substr(i, len));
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
        out.append(' ');
      len = j - i;
      continue;
    }
    if (is_invisible(cp) && cp != kZwj) continue;
    if (cp == '%' && i + 3 < link.size() && link[i + 1] == '%' && is_hex(link[i + 2]) && is_hex(link[i + 3])) continue;
    out.append(link.substr(i, len));
    previous = cp;
  }
  out.append('\n');
}

bool has_escape(std::string_view s) {
  relay_count(s.size());
  for (size_t i = 0; i + 2 < s.size(); i++)
    if (s[i] == '%' && is_hex(s[i + 1]) && is_hex(s[i + 2])) return true;
  return false;
}

int rebuild_links(RelayTextBuffer &out, std::string_view t, unsigned flags, unsigned *entries) {
  bool html = flags & RELAY_REBUILD_HTML;
  enum { NONE, LINK, COMMENT } pending = NONE;
  joined_lines entry;
  bool entry_has_hash = false;
  unsigned links = 0;
  auto begin = [&](decltype(pending) kind, std::string_view line) {
    relay_count(line.size());
    pending = kind;
    entry.start(line);
    entry_has_hash = line.find('#') != std::string_view::npos;
  };
  auto join = [&](std::string_view separator, std::string_view line) {
    relay_count(line.size());
    if (!entry.join(separator, line)) out.refuse(kJoinedEntry);
    entry_has_hash = entry_has_hash || line.find('#') != std::string_view::npos;
  };
  auto flush = [&]() {
    if (pending == LINK) {
      write_link(out, entry.text());
      links++;
    } else if (pending == COMMENT) {
      out.append(entry.text());
      out.append('\n');
    }
    pending = NONE;
  };
  line_reader lines(t);
  for (std::string_view raw; lines.next(raw);) {
    std::string_view line = trim_cleaned(raw);
    size_t scheme = scheme_length(line);
    if (scheme) {
      flush();
      if (relay_plausible_proxy_link(line.substr(0, scheme), line)) begin(LINK, line);
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') {
      bool metadata = is_metadata_comment(line);
      if (pending == LINK && !entry_has_hash && !metadata) {
        join("", line);
        continue;
      }
      flush();
      if (!html || metadata) begin(COMMENT, line);
      continue;
    }
    if (pending == LINK) {
      relay_count(line.size());
      bool spaced = line.find_first_of(" \t") != std::string_view::npos;
      if (html && entry_has_hash && spaced && !has_escape(line)) {
        flush();
        continue;
      }
      join("", line);
    } else if (pending == COMMENT) {
      if (html) {
        flush();
        continue;
      }
      join(" ", line);
    }
  }
  flush();
  *entries = links;
  return links ? RELAY_KIND_URI_LIST : RELAY_KIND_NONE;
}

}  // namespace

bool RelayTextBuffer::reserve(size_t capacity) {
  if (!refused && !alloc_try_reserve(&text, capacity)) refused = what;
  return !refused;
}

bool RelayTextBuffer::append(std::string_view piece) {
  if (refused) return false;
  if (!alloc_try_append(&text, piece.data(), piece.size())) refused = what;
  return !refused;
}

void relay_unify_line_ends(std::string *text) {
  std::string &s = *text;
  relay_count(s.size());
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r') {
      s[kept++] = '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else {
      s[kept++] = s[i];
    }
  }
  s.resize(kept);
}

bool relay_plausible_proxy_link(std::string_view scheme, std::string_view text) {
  if (text.size() < scheme.size() + 7) return false;
  scheme_trust trust = trust_of(scheme);
  if (trust != scheme_trust::with_user_info) return trust == scheme_trust::always;
  if (text.compare(scheme.size(), 3, "://") != 0) return false;
  size_t end = user_info_end(text, scheme.size() + 3);
  return end != std::string_view::npos && text[end] == '@';
}

int subscription_rebuild_list(RelayTextBuffer &out, std::string_view text, unsigned flags, int depth,
                              unsigned *entries) {
  unsigned count = 0;
  if (entries) *entries = 0;
  if (out.overflow()) return RELAY_KIND_NONE;
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // The text is read where it is; only one with CR line ends is copied.
  std::string unified;
  relay_count(text.size());
  if (text.find('\r') != std::string_view::npos) {
    if (!alloc_try_reserve(&unified, text.size())) {
      out.refuse(kUnifiedCopy);
      return RELAY_KIND_NONE;
    }
    unified.assign(text);
    relay_unify_line_ends(&unified);
    text = unified;
  }
  std::string_view t = trim_cleaned(text);
  size_t mark = out.text.size();
  int kind = RELAY_KIND_NONE;
  std::string decoded;
  if (looks_like_json(t)) {
    kind = rebuild_json(out, t, &count);
  } else if (depth < kMaxBase64Depth && base64_candidate(t) && base64_decode(t, &decoded, out) &&
             decoded_usable(decoded)) {
    relay_unify_line_ends(&decoded);
    kind = subscription_rebuild_list(out, decoded, flags & ~RELAY_REBUILD_HTML, depth + 1, &count);
  } else if (!out.overflow()) {
    kind = looks_like_yaml(t) ? rebuild_yaml(out, t, &count) : rebuild_links(out, t, flags, &count);
  }
  if (kind == RELAY_KIND_NONE) {
    out.text.resize(mark);
    count = 0;
  }
  if (entries) *entries = count;
  return kind;
}
