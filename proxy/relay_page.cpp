#include "proxy/relay_page.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/ascii_case.h"

namespace {

constexpr size_t kMarkerWindow = 64 * 1024;

// What the texts of the extraction are, named when their memory is refused.
constexpr const char *kRebuiltText = "the subscription text rebuilt from the page";
constexpr const char *kBlockText = "a block of the page converted to text";
constexpr const char *kPageText = "the page converted to text";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


void put_utf8(RelayTextBuffer &out, uint32_t cp) {
  char bytes[4];
  size_t n = 0;
  if (cp < 0x80) {
    bytes[n++] = char(cp);
  } else if (cp < 0x800) {
    bytes[n++] = char(0xC0 | (cp >> 6));
    bytes[n++] = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes[n++] = char(0xE0 | (cp >> 12));
    bytes[n++] = char(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (cp & 0x3F));
  } else {
    bytes[n++] = char(0xF0 | (cp >> 18));
    bytes[n++] = char(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = char(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = char(0x80 | (cp & 0x3F));
  }
  out.append(std::string_view(bytes, n));
}

struct named_ref {
  const char *name;
  uint32_t cp;
};
const named_ref kNamed[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},     {"shy", 0xAD},       {"ensp", 0x2002},    {"emsp", 0x2003},   {"thinsp", 0x2009},
    {"zwnj", 0x200C},   {"zwj", 0x200D},     {"hellip", 0x2026},  {"ndash", 0x2013},  {"mdash", 0x2014},
    {"laquo", 0xAB},    {"raquo", 0xBB},     {"copy", 0xA9},      {"middot", 0xB7},   {"bull", 0x2022},
    {"sol", '/'},       {"colon", ':'},      {"equals", '='},     {"num", '#'},       {"percnt", '%'},
    {"quest", '?'},     {"commat", '@'},     {"excl", '!'},       {"ast", '*'},       {"plus", '+'},
    {"lpar", '('},      {"rpar", ')'},       {"lsqb", '['},       {"rsqb", ']'},      {"lbrace", '{'},
    {"rbrace", '}'},    {"semi", ';'},       {"comma", ','},      {"period", '.'},    {"lowbar", '_'},
    {"tilde", '~'},     {"grave", '`'},      {"bsol", '\\'},      {"verbar", '|'},    {"dollar", '$'}};

// A character reference at s[i] ('&'): its length, or 0 when it is none.
size_t char_reference(std::string_view s, size_t i, RelayTextBuffer &out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    j++;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) j++;
    size_t start = j;
    uint32_t cp = 0;
    while (j < s.size() && j - start < 8 && (hex ? isxdigit((unsigned char)s[j]) : isdigit((unsigned char)s[j]))) {
      char c = s[j];
      cp = cp * (hex ? 16 : 10) + uint32_t(isdigit((unsigned char)c) ? c - '0' : (c | 0x20) - 'a' + 10);
      j++;
    }
    if (j == start || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (j < s.size() && s[j] == ';') j++;
    put_utf8(out, cp);
    return j - i;
  }
  size_t start = j;
  while (j < s.size() && j - start < 12 && is_alnum(s[j])) j++;
  if (j == start) return 0;
  std::string_view name = s.substr(start, j - start);
  bool semi = j < s.size() && s[j] == ';';
  for (const named_ref &ref : kNamed) {
    if (name != ref.name) continue;
    if (!semi && name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "nbsp") return 0;
    put_utf8(out, ref.cp);
    return j - i + (semi ? 1 : 0);
  }
  return 0;
}

const char *const kDropElements[] = {"script", "style", "noscript", "svg", "template", "head", "select"};
const char *const kNewlineTags[] = {
    "p",       "div",     "br",    "li",      "tr",     "td",      "th",       "pre",     "ul",     "ol",
    "table",   "section", "article", "header", "footer", "blockquote", "hr",  "form",    "textarea", "option",
    "dt",      "dd",      "h1",    "h2",      "h3",     "h4",      "h5",       "h6",      "nav",    "aside",
    "main",    "body",    "html",  "title",   "label",  "button",  "summary",  "details", "figure", "fieldset",
    "legend",  "address", "center", "caption", "thead", "tbody",   "tfoot",    "iframe",  "input",  "select"};

template <size_t N>
bool named_in(const char *const (&list)[N], std::string_view name) {
  for (const char *entry : list)
    if (ascii_ci_equals(name, entry)) return true;
  return false;
}

// A tag as it stands in the page: its name and attributes are views of it,
// however far an unclosed tag runs.
struct tag_info {
  bool closing = false;
  std::string_view name;
  std::string_view attributes;
  size_t end = 0;  // just past the tag
};

bool parse_tag(std::string_view s, size_t i, tag_info &tag) {
  size_t j = i + 1;
  tag.closing = j < s.size() && s[j] == '/';
  if (tag.closing) j++;
  size_t start = j;
  while (j < s.size() && j - start < 64 && (is_alnum(s[j]) || s[j] == '-' || s[j] == ':')) j++;
  if (j == start || (j < s.size() && (is_alnum(s[j]) || s[j] == '-' || s[j] == ':'))) return false;
  tag.name = s.substr(start, j - start);
  size_t attrs = j;
  char quote = 0;
  char previous = 0;
  while (j < s.size()) {
    char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if ((c == '"' || c == '\'') && previous == '=') {
      quote = c;
    } else if (c == '>' || c == '<') {
      break;
    }
    if (!is_ws(c)) previous = c;
    j++;
  }
  tag.attributes = s.substr(attrs, j - attrs);
  tag.end = j < s.size() && s[j] == '>' ? j + 1 : j;
  return true;
}

// The attribute translate set to no.
bool translate_no(std::string_view attributes) {
  for (size_t at = ascii_ci_find(attributes, "translate"); at != std::string_view::npos;
       at = ascii_ci_find(attributes, "translate", at + 1)) {
    if (at > 0 && (is_alnum(attributes[at - 1]) || attributes[at - 1] == '-')) continue;
    size_t j = at + 9;
    while (j < attributes.size() && is_ws(attributes[j])) j++;
    if (j >= attributes.size() || attributes[j] != '=') continue;
    j++;
    while (j < attributes.size() && is_ws(attributes[j])) j++;
    if (j < attributes.size() && (attributes[j] == '"' || attributes[j] == '\'')) j++;
    if (ascii_ci_at(attributes, j, "no") && !(j + 2 < attributes.size() && is_alnum(attributes[j + 2]))) return true;
  }
  return false;
}

// The end of the element's closing tag (nested elements of the same name
// counted), or npos.
size_t element_end(std::string_view s, size_t from, std::string_view name, bool nested) {
  int depth = 1;
  for (size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    tag_info tag;
    if (!parse_tag(s, i, tag) || !ascii_ci_equals(tag.name, name)) continue;
    if (!tag.closing) {
      if (nested) depth++;
      continue;
    }
    if (--depth == 0) return tag.end;
  }
  return std::string_view::npos;
}

// The matching closing tag of a block, else the first of "<script", "<div"
// or "</body" after it, else the end: where the content ends and where the
// search goes on.
void block_end(std::string_view s, size_t from, std::string_view name, size_t &content_end, size_t &next) {
  for (size_t i = ascii_ci_find(s, "</", from); i != std::string_view::npos; i = ascii_ci_find(s, "</", i + 1)) {
    if (!ascii_ci_at(s, i + 2, name)) continue;
    size_t after = i + 2 + name.size();
    if (after >= s.size() || s[after] == '>' || is_ws(s[after])) {
      content_end = i;
      size_t gt = s.find('>', after);
      next = gt == std::string_view::npos ? s.size() : gt + 1;
      return;
    }
  }
  content_end = s.size();
  for (const char *stop : {"<script", "<div", "</body"})
    content_end = std::min(content_end, ascii_ci_find(s, stop, from));
  next = content_end;
}


bool has_html_marker(std::string_view page) {
  static const char *const kMarkers[] = {"<html", "<!doctype", "<body", "<head", "<pre",    "<div",  "<p>",
                                         "<p ",   "<br",       "<span", "<a ",   "<script", "<meta", "<table"};
  for (const char *marker : kMarkers)
    if (ascii_ci_find(page, marker, 0, kMarkerWindow) != std::string_view::npos) return true;
  return false;
}

// Converts one text of the page and rebuilds the list from it into `rebuilt`:
// the converted text is the only copy of that part of the page.
int rebuild_converted(RelayTextBuffer &rebuilt, RelayTextBuffer &converted, std::string_view part, unsigned flags,
                      unsigned *entries) {
  converted.text.clear();
  relay_html_to_text(part, converted);
  if (converted.overflow()) {
    rebuilt.refuse(converted.refused);
    return RELAY_KIND_NONE;
  }
  relay_unify_line_ends(&converted.text);
  return subscription_rebuild_list(rebuilt, converted.text, flags, 0, entries);
}

// Block extraction for one element name: every list rebuilt from a block
// is appended; the first fixes the kind, the entries add up.
void rebuild_blocks(std::string_view page, const char *name, RelayTextBuffer &rebuilt, RelayExtraction &found) {
  std::string open = std::string("<") + name;
  RelayTextBuffer content(kBlockText);
  for (size_t at = ascii_ci_find(page, open); at != std::string_view::npos && !rebuilt.overflow();
       at = ascii_ci_find(page, open, at + 1)) {
    tag_info tag;
    if (!parse_tag(page, at, tag) || !ascii_ci_equals(tag.name, name)) continue;
    if (!tag.attributes.empty() && tag.attributes.back() == '/') continue;
    size_t content_end = 0, next = 0;
    block_end(page, tag.end, name, content_end, next);
    unsigned entries = 0;
    int kind = rebuild_converted(rebuilt, content, page.substr(tag.end, content_end - tag.end), 0, &entries);
    if (kind != RELAY_KIND_NONE) {
      if (found.kind == RELAY_KIND_NONE) found.kind = kind;
      found.entries += entries;
    }
    at = std::max(at, next > 0 ? next - 1 : at);
  }
}

}  // namespace

void relay_html_to_text(std::string_view s, RelayTextBuffer &out) {
  if (!out.reserve(out.text.size() + s.size() / 2 + 256)) return;
  size_t i = 0;
  while (i < s.size() && !out.overflow()) {
    char c = s[i];
    if (c == '&') {
      size_t used = char_reference(s, i, out);
      if (used) {
        i += used;
        continue;
      }
      out.append(c);
      i++;
      continue;
    }
    if (c != '<') {
      out.append(c);
      i++;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (ascii_ci_at(s, i, "<![cdata[")) {
      size_t end = s.find("]]>", i + 9);
      out.append(s.substr(i + 9, (end == std::string_view::npos ? s.size() : end) - i - 9));
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      size_t end = s.find('>', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    tag_info tag;
    if (!parse_tag(s, i, tag)) {
      out.append(c);
      i++;
      continue;
    }
    if (!tag.closing && named_in(kDropElements, tag.name)) {
      size_t end = element_end(s, tag.end, tag.name, false);
      bool script = ascii_ci_equals(tag.name, "script") || ascii_ci_equals(tag.name, "style");
      if (end != std::string_view::npos || script) {
        out.append('\n');
        i = end == std::string_view::npos ? s.size() : end;
        continue;
      }
    } else if (!tag.closing && translate_no(tag.attributes)) {
      size_t end = element_end(s, tag.end, tag.name, true);
      if (end != std::string_view::npos) {
        out.append('\n');
        i = end;
        continue;
      }
    }
    if (named_in(kNewlineTags, tag.name)) out.append('\n');
    i = tag.end;
  }
}

const char *relay_extract_error_text(int code) {
  switch (code) {
    case RELAY_EXTRACT_INVALID: return "invalid argument";
    case RELAY_EXTRACT_NO_MEMORY: return "out of memory";
    case RELAY_EXTRACT_TOO_SMALL: return "output buffer too small";
    case RELAY_EXTRACT_NOTHING: return "no subscription data found";
    case RELAY_EXTRACT_CAPTCHA: return "no subscription data found, page looks like a captcha challenge";
    case RELAY_EXTRACT_COMPRESSED: return "input looks compressed";
    case RELAY_EXTRACT_EMPTY: return "input is empty";
    case RELAY_EXTRACT_TOO_BIG: return "result too big";
    default: return "unknown error";
  }
}

const char *relay_kind_name(int kind) {
  static const char *const names[] = {"none", "uri-list", "json", "yaml"};
  return kind >= 0 && kind <= 3 ? names[kind] : "none";
}

const char *relay_tier_name(int tier) {
  static const char *const names[] = {"none", "plain", "block", "body"};
  return tier >= 0 && tier <= 3 ? names[tier] : "none";
}

int relay_page_extract(std::string_view page, std::string *text, RelayExtraction *out) {
  if (!page.data() || !text) return RELAY_EXTRACT_INVALID;
  if (page.empty()) return RELAY_EXTRACT_EMPTY;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(page.data());
  if (page.size() >= 2 && ((u[0] == 0x78 && (u[1] == 0x9c || u[1] == 0x01 || u[1] == 0xda || u[1] == 0x5e)) ||
                           (u[0] == 0x1f && u[1] == 0x8b)))
    return RELAY_EXTRACT_COMPRESSED;
  if (page.size() >= 3 && page.compare(0, 3, "\xEF\xBB\xBF") == 0) page.remove_prefix(3);
  RelayExtraction found;
  RelayTextBuffer rebuilt(kRebuiltText);
  if (rebuilt.reserve(page.size() / 2 + 256)) {
    if (!has_html_marker(page)) {
      found.kind = subscription_rebuild_list(rebuilt, page, 0, 0, &found.entries);
      found.tier = RELAY_TIER_PLAIN;
    } else {
      rebuild_blocks(page, "pre", rebuilt, found);
      rebuild_blocks(page, "textarea", rebuilt, found);
      if (found.kind == RELAY_KIND_NONE) rebuild_blocks(page, "code", rebuilt, found);
      if (found.kind != RELAY_KIND_NONE) {
        found.tier = RELAY_TIER_BLOCK;
      } else {
        RelayTextBuffer converted(kPageText);
        found.kind = rebuild_converted(rebuilt, converted, page, RELAY_REBUILD_HTML, &found.entries);
        if (found.kind != RELAY_KIND_NONE) found.tier = RELAY_TIER_BODY;
      }
    }
  }
  if (rebuilt.overflow()) {
    if (out) out->refused = rebuilt.refused;
    return RELAY_EXTRACT_NO_MEMORY;
  }
  if (found.kind == RELAY_KIND_NONE)
    return ascii_ci_contains(page, "captcha") ? RELAY_EXTRACT_CAPTCHA : RELAY_EXTRACT_NOTHING;
  if (rebuilt.text.size() > size_t(INT_MAX)) return RELAY_EXTRACT_TOO_BIG;
  found.length = rebuilt.text.size();
  if (out) *out = found;
  *text = std::move(rebuilt.text);
  return int(found.length);
}
