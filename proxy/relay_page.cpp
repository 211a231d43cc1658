#include "proxy/relay_page.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/ascii_case.h"
#include "platform/fallible_alloc.h"
#include "proxy/relay_open_elements.h"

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
// The first kSemicolonOptional may stand without their ";".
constexpr size_t kSemicolonOptional = 5;
const named_ref kNamed[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},      {"nbsp", 0xA0},
    {"apos", '\''},     {"shy", 0xAD},       {"ensp", 0x2002},    {"emsp", 0x2003},   {"thinsp", 0x2009},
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
  for (size_t k = 0; k < std::size(kNamed); k++) {
    if (name != kNamed[k].name) continue;
    if (!semi && k >= kSemicolonOptional) return 0;
    put_utf8(out, kNamed[k].cp);
    return j - i + (semi ? 1 : 0);
  }
  return 0;
}

// The tag names the conversion treats apart, in lower case: the elements
// dropped whole (script and style first: without a close, they drop the rest
// of the page), then those that write a newline, select one of both.
constexpr std::string_view kListedTags[] = {
    "script",  "style",   "noscript", "svg",     "template", "head",    "select",  "p",        "div",    "br",
    "li",      "tr",      "td",       "th",      "pre",      "ul",      "ol",      "table",    "section", "article",
    "header",  "footer",  "blockquote", "hr",    "form",     "textarea", "option", "dt",       "dd",     "h1",
    "h2",      "h3",      "h4",       "h5",      "h6",       "nav",     "aside",   "main",     "body",   "html",
    "title",   "label",   "button",   "summary", "details",  "figure",  "fieldset", "legend",  "address", "center",
    "caption", "thead",   "tbody",    "tfoot",   "iframe",   "input"};
constexpr size_t kScriptAndStyle = 2;
constexpr size_t kDropElements = 7;
constexpr size_t kFirstNewline = 6;
constexpr size_t kNotListed = std::size(kListedTags);

// Where a tag's name stands in kListedTags, in any letter case, else
// kNotListed.
size_t listed_tag(std::string_view name) {
  for (size_t i = 0; i < kNotListed; i++)
    if (ascii_ci_equals(name, kListedTags[i])) return i;
  return kNotListed;
}

constexpr size_t kTagNameMax = 64;

bool is_name_char(char c) { return is_alnum(c) || c == '-' || c == ':'; }

// "<", an optional "/" and a tag name at s[i]: where the name ends, or 0
// when no tag starts there (no name, or one longer than kTagNameMax).
size_t tag_name_end(std::string_view s, size_t i, bool &closing, std::string_view &name) {
  size_t j = i + 1;
  closing = j < s.size() && s[j] == '/';
  if (closing) j++;
  const size_t start = j;
  while (j < s.size() && j - start < kTagNameMax && is_name_char(s[j])) j++;
  relay_count(j - i);
  if (j == start || (j < s.size() && is_name_char(s[j]))) return 0;
  name = s.substr(start, j - start);
  return j;
}

// Where the scan over a tag's attributes stands: outside a value (just past
// an "=" or not), or inside one quoted with " or '. A quote opens a value
// only right after "="; "<" and ">" end the tag outside a value.
enum attr_state : uint8_t { ATTR_PLAIN, ATTR_EQUALS, ATTR_DOUBLE, ATTR_SINGLE, ATTR_STATES, ATTR_DONE = ATTR_STATES };

inline attr_state attr_step(attr_state state, char c) {
  if (state == ATTR_DOUBLE) return c == '"' ? ATTR_PLAIN : state;
  if (state == ATTR_SINGLE) return c == '\'' ? ATTR_PLAIN : state;
  if (c == '<' || c == '>') return ATTR_DONE;
  if (state == ATTR_EQUALS && (c == '"' || c == '\'')) return c == '"' ? ATTR_DOUBLE : ATTR_SINGLE;
  if (c == '=') return ATTR_EQUALS;
  return is_ws(c) ? state : ATTR_PLAIN;
}

// A tag as it stands in the page: its name and attributes are views of it,
// however far an unclosed tag runs.
struct tag_info {
  bool closing = false;
  std::string_view name;
  std::string_view attributes;
  size_t end = 0;  // just past the tag
};

// The tag whose attributes run from `attrs` to `stop` (where the scan ended).
void finish_tag(std::string_view s, size_t attrs, size_t stop, tag_info &tag) {
  tag.attributes = s.substr(attrs, stop - attrs);
  tag.end = stop < s.size() && s[stop] == '>' ? stop + 1 : stop;
}

// The attribute translate set to no.
bool translate_no(std::string_view attributes) {
  relay_count(attributes.size());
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

// The first place at or after a position where a needle stands. The page is
// read forward, so each answer stands until a later question passes it, and
// a search that found nothing answers every later question too: however
// often it is asked, the page is searched once.
class forward_find {
 public:
  forward_find(std::string_view s, std::string_view needle, bool fold) : s_(s), needle_(needle), fold_(fold) {}
  size_t at(size_t from) {
    if (from < from_ || (found_ != std::string_view::npos && from > found_)) {
      found_ = fold_ ? ascii_ci_find(s_, needle_, from) : s_.find(needle_, from);
      from_ = from;
      relay_count_search(s_, from, found_);
    }
    return found_;
  }

 private:
  std::string_view s_, needle_;
  bool fold_;
  size_t from_ = SIZE_MAX;
  size_t found_ = 0;
};

// The first closing tag of a name ("</" and the name in any case, then a
// character `ends` takes, or the end of the page) at or after a position,
// remembered as forward_find remembers its needle.
struct close_find {
  size_t at(std::string_view s, std::string_view name, bool (*ends)(char), size_t from) {
    if (from >= from_ && (found_ == std::string_view::npos || from <= found_)) return found_;
    from_ = from;
    for (found_ = s.find("</", from); found_ != std::string_view::npos; found_ = s.find("</", found_ + 1)) {
      const size_t after = found_ + 2 + name.size();
      if (ascii_ci_at(s, found_ + 2, name) && (after >= s.size() || ends(s[after]))) break;
    }
    relay_count_search(s, from, found_);
    return found_;
  }
  size_t from_ = SIZE_MAX, found_ = 0;
};

bool ends_tag_name(char c) { return !is_name_char(c); }

// The page converted to text in one pass (see relay_html_to_text). An
// element marked translate=no is read on as if it stayed open; every raw
// tag after it, wherever it stands (in a comment, a script, a quoted value),
// is counted by `open_`, and the close that balances the element takes the
// conversion back: what was written since it began becomes one newline and
// the conversion goes on past that close.
class page_conversion {
 public:
  page_conversion(std::string_view s, RelayTextBuffer &out)
      : s_(s), out_(out), comment_end_(s, "-->", false), cdata_end_(s, "]]>", false), gt_(s, ">", false),
        lt_(s, "<", false) {}
  void run();

 private:
  bool advance(size_t to);
  int scan_tag(size_t i, tag_info &tag);
  size_t element_close(size_t drop, size_t from);
  void step_markup();
  void step_tag(const tag_info &tag);
  void step_text();

  std::string_view s_;
  RelayTextBuffer &out_;
  size_t i_ = 0;
  bool closing_ = false;  // i_ is at the close that ended a translate=no element: passed over
  forward_find comment_end_, cdata_end_, gt_, lt_;
  size_t raw_ = 0;        // every "<" before this is counted
  close_find drop_closes_[kDropElements];
  size_t drop_close_at_[kDropElements] = {};  // the last close read of each, and its end
  size_t drop_close_end_[kDropElements] = {};
  relay_open_elements open_;
};

// Counts the raw tags before `to`. True when one closed a translate=no
// element: the conversion is then back at that close (i_, closing_) with
// the element's output replaced by a newline, and the step under way is
// abandoned.
bool page_conversion::advance(size_t to) {
  while (!open_.empty()) {
    const size_t q = lt_.at(raw_);
    if (q >= to) break;
    raw_ = q + 1;
    bool closing = false;
    std::string_view name;
    size_t mark = 0;
    if (!tag_name_end(s_, q, closing, name) || !open_.count(closing, name, &mark)) continue;
    out_.text.resize(mark);
    out_.append('\n');
    i_ = q;
    closing_ = true;
    return true;
  }
  raw_ = std::max(raw_, to);
  return false;
}

// The tag at i: 1 read, with every raw tag before its end counted; 0 none
// starts there; -1 a raw tag up to this one, or a "<" inside one of its
// quoted values, closed a translate=no element (the conversion is back
// there). Each is counted before the scan goes past it, so no scan reads
// past a close that ends the work it is for: a scan is never thrown away
// to be paid again.
int page_conversion::scan_tag(size_t i, tag_info &tag) {
  const size_t attrs = tag_name_end(s_, i, tag.closing, tag.name);
  if (!attrs) return 0;
  if (advance(i + 1)) return -1;
  size_t j = attrs;
  for (attr_state state = ATTR_PLAIN; j < s_.size(); j++) {
    if (state >= ATTR_DOUBLE && s_[j] == '<' && advance(j + 1)) return -1;
    if ((state = attr_step(state, s_[j])) == ATTR_DONE) break;
  }
  relay_count(j - attrs);
  finish_tag(s_, attrs, j, tag);
  return advance(tag.end) ? -1 : 1;
}

// The end of the first closing tag of a dropped element's name at or after
// `from`, npos when there is none, 0 when a close of a translate=no element
// came first (the conversion is back there). A close found is read once:
// the raw tags in front of it are counted before its scan begins, so the
// `</b>` that ends a translate=no element around the dropped one takes the
// conversion back before the close's attributes are read, however far they
// run, and a scan that ends is kept.
size_t page_conversion::element_close(size_t drop, size_t from) {
  const size_t at = drop_closes_[drop].at(s_, kListedTags[drop], ends_tag_name, from);
  if (at == std::string_view::npos) return at;
  if (drop_close_end_[drop] && drop_close_at_[drop] == at) return drop_close_end_[drop];
  tag_info close;
  if (scan_tag(at, close) < 0) return 0;
  drop_close_at_[drop] = at;
  return drop_close_end_[drop] = close.end;
}

void page_conversion::step_tag(const tag_info &tag) {
  const size_t drop = listed_tag(tag.name);
  if (!tag.closing && drop < kDropElements) {
    size_t end = element_close(drop, tag.end);
    if (!end) return;
    if (end != std::string_view::npos || drop < kScriptAndStyle) {
      end = std::min(end, s_.size());
      if (advance(end)) return;
      out_.append('\n');
      i_ = end;
      return;
    }
  } else if (!tag.closing && translate_no(tag.attributes)) {
    // Entered once the raw tags inside it are counted (scan_tag): those
    // count for the elements around it only.
    if (!open_.enter(tag.name, out_.text.size())) {
      out_.refuse("the elements of the page left open");
      return;
    }
  }
  if (drop >= kFirstNewline && drop != kNotListed) out_.append('\n');
  i_ = tag.end;
}

// At a "<": a comment, character data, a declaration or a tag.
void page_conversion::step_markup() {
  const size_t i = i_;
  if (closing_) {
    tag_info close;
    if (scan_tag(i, close) < 0) return;
    closing_ = false;
    i_ = close.end;
    return;
  }
  const size_t n = s_.size();
  if (s_.compare(i, 4, "<!--") == 0) {
    const size_t end = comment_end_.at(i + 4);
    const size_t next = end == std::string_view::npos ? n : end + 3;
    if (!advance(next)) i_ = next;
    return;
  }
  if (ascii_ci_at(s_, i, "<![cdata[")) {
    const size_t end = std::min(cdata_end_.at(i + 9), n);
    const size_t next = end == n ? n : end + 3;
    if (advance(next)) return;
    out_.append(s_.substr(i + 9, end - i - 9));
    i_ = next;
    return;
  }
  if (i + 1 < n && (s_[i + 1] == '!' || s_[i + 1] == '?')) {
    const size_t end = gt_.at(i);
    const size_t next = end == std::string_view::npos ? n : end + 1;
    if (!advance(next)) i_ = next;
    return;
  }
  tag_info tag;
  const int read = scan_tag(i, tag);
  if (read < 0) return;
  if (read > 0) {
    step_tag(tag);
    return;
  }
  out_.append('<');
  i_ = i + 1;
}

// Text up to the next "<" or "&" is copied as it stands.
void page_conversion::step_text() {
  const size_t end = std::min(s_.find_first_of("<&", i_ + 1), s_.size());
  relay_count(end - i_);
  out_.append(s_.substr(i_, end - i_));
  i_ = end;
}

void page_conversion::run() {
  while (i_ < s_.size() && !out_.overflow()) {
    const char c = s_[i_];
    if (c == '<') {
      step_markup();
      continue;
    }
    const size_t used = c == '&' ? char_reference(s_, i_, out_) : 0;
    relay_count(used);
    if (used)
      i_ += used;
    else
      step_text();
  }
}

// Where the attributes of an opening tag of `name` start when one starts at
// s[at] (the name in any case, then no further name character), else 0.
size_t block_tag_attrs(std::string_view s, size_t at, std::string_view name) {
  const size_t attrs = at + 1 + name.size();
  const bool tag = s[at] == '<' && ascii_ci_at(s, at + 1, name) && (attrs == s.size() || !is_name_char(s[attrs]));
  return tag ? attrs : 0;
}

// Where the attribute scan of every opening tag of `name` stops, the last
// tag's first. Tags may lie inside one another (a quoted value holds "<pre"
// too), so the stops come from one pass from the end of the page backward,
// carrying where a scan begun at each place would stop in each state.
bool block_tag_stops(std::string_view s, std::string_view name, std::vector<size_t> &stops) {
  relay_count(s.size());
  size_t stop[ATTR_STATES];
  std::fill(std::begin(stop), std::end(stop), s.size());
  for (size_t x = s.size() + 1; x-- > name.size() + 1;) {
    if (x < s.size()) {
      size_t before[ATTR_STATES];
      for (int state = 0; state < ATTR_STATES; state++) {
        attr_state next = attr_step(attr_state(state), s[x]);
        before[state] = next == ATTR_DONE ? x : stop[next];
      }
      std::copy(std::begin(before), std::end(before), stop);
    }
    if (!block_tag_attrs(s, x - name.size() - 1, name)) continue;
    if (!alloc_grow_for(&stops, 1)) return false;
    stops.push_back(stop[ATTR_PLAIN]);
  }
  return true;
}

bool ends_block_close(char c) { return c == '>' || is_ws(c); }

// The matching closing tag of a block, else the first of "<script", "<div"
// or "</body" after it, else the end: where the content ends and where the
// search goes on. Blocks come in page order, so every search only goes
// forward.
class block_ends {
 public:
  block_ends(std::string_view s, std::string_view name)
      : s_(s), name_(name), script_(s, "<script", true), div_(s, "<div", true), body_(s, "</body", true) {}
  void find(size_t from, size_t &content_end, size_t &next) {
    const size_t close = close_.at(s_, name_, ends_block_close, from);
    if (close != std::string_view::npos) {
      content_end = close;
      const size_t gt = s_.find('>', close + 2 + name_.size());
      relay_count_search(s_, close, gt);
      next = gt == std::string_view::npos ? s_.size() : gt + 1;
      return;
    }
    content_end = std::min({s_.size(), script_.at(from), div_.at(from), body_.at(from)});
    next = content_end;
  }

 private:
  std::string_view s_, name_;
  close_find close_;
  forward_find script_, div_, body_;
};

bool has_html_marker(std::string_view page) {
  static const char *const kMarkers[] = {"<html", "<!doctype", "<body", "<head", "<pre",    "<div",  "<p>",
                                         "<p ",   "<br",       "<span", "<a ",   "<script", "<meta", "<table"};
  for (const char *marker : kMarkers) {
    const size_t at = ascii_ci_find(page, marker, 0, kMarkerWindow);
    relay_count_search(page, 0, std::min(at, kMarkerWindow));
    if (at != std::string_view::npos) return true;
  }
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

// The next "<" at or after a position.
size_t next_lt(std::string_view page, size_t from) {
  const size_t at = page.find('<', from);
  relay_count_search(page, from, at);
  return at;
}

// Block extraction for one element name: every list rebuilt from a block
// is appended; the first fixes the kind, the entries add up.
void rebuild_blocks(std::string_view page, std::string_view name, RelayTextBuffer &rebuilt, RelayExtraction &found) {
  size_t at = next_lt(page, 0);
  while (at != std::string_view::npos && !block_tag_attrs(page, at, name)) at = next_lt(page, at + 1);
  if (at == std::string_view::npos) return;
  std::vector<size_t> stops;
  if (!block_tag_stops(page, name, stops)) return rebuilt.refuse("the opening tags of the page's blocks");
  block_ends ends(page, name);
  RelayTextBuffer content(kBlockText);
  size_t resume = 0;
  for (; at != std::string_view::npos && !rebuilt.overflow(); at = next_lt(page, at + 1)) {
    const size_t attrs = block_tag_attrs(page, at, name);
    if (!attrs) continue;
    tag_info tag;
    finish_tag(page, attrs, stops.back(), tag);
    stops.pop_back();
    if (at < resume || (!tag.attributes.empty() && tag.attributes.back() == '/')) continue;
    size_t content_end = 0, next = 0;
    ends.find(tag.end, content_end, next);
    unsigned entries = 0;
    int kind = rebuild_converted(rebuilt, content, page.substr(tag.end, content_end - tag.end), 0, &entries);
    if (kind != RELAY_KIND_NONE) {
      if (found.kind == RELAY_KIND_NONE) found.kind = kind;
      found.entries += entries;
    }
    resume = next;
  }
}

}  // namespace

void relay_html_to_text(std::string_view s, RelayTextBuffer &out) {
  if (!out.reserve(out.text.size() + s.size() / 2 + 256)) return;
  page_conversion(s, out).run();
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
  if (found.kind == RELAY_KIND_NONE) {
    relay_count(page.size());
    return ascii_ci_contains(page, "captcha") ? RELAY_EXTRACT_CAPTCHA : RELAY_EXTRACT_NOTHING;
  }
  if (rebuilt.text.size() > size_t(INT_MAX)) return RELAY_EXTRACT_TOO_BIG;
  found.length = rebuilt.text.size();
  if (out) *out = found;
  *text = std::move(rebuilt.text);
  return int(found.length);
}
