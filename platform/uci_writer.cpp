// UCI text writer (see uci_writer.h).
#include "platform/uci_writer.h"

#include <string_view>
#include <vector>

#include "platform/fallible_alloc.h"

void uci_append_quoted(std::string &out, std::string_view text) {
  out.push_back('\'');
  // Runs between quotes go in at once: a value may be megabytes long.
  for (size_t at = 0;;) {
    size_t quote = text.find('\'', at);
    out.append(text.substr(at, quote == std::string_view::npos ? std::string_view::npos : quote - at));
    if (quote == std::string_view::npos) break;
    out.append("'\\''");
    at = quote + 1;
  }
  out.push_back('\'');
}

std::string uci_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  uci_append_quoted(out, text);
  return out;
}

namespace {
// Types are written bare, as the platform does; a type holding a byte the
// reader gives a meaning to (quotes, escape, comment, separator) would not
// read back as the same type, so only such a type is quoted.
bool type_needs_quotes(std::string_view type) {
  return type.find_first_of("'\"\\#;") != std::string_view::npos;
}

// The parser stops at NUL, so a value holding one would not read back whole.
bool writable_value(std::string_view v) { return v.find('\0') == std::string_view::npos; }

// The position of the section the reader would give a generated name
// ("cfg", its count in hex, four hex digits of its type's hash), or -1.
long generated_position(std::string_view name, size_t count) {
  if (name.size() < 9 || name.substr(0, 3) != "cfg") return -1;
  size_t counter = 0;
  for (char c : name.substr(3, name.size() - 7)) {
    const bool digit = c >= '0' && c <= '9';
    if ((!digit && (c < 'a' || c > 'f')) || counter > count) return -1;
    counter = counter * 16 + static_cast<size_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return counter >= 1 && counter <= count ? static_cast<long>(counter - 1) : -1;
}

// Which sections are written with their names. An anonymous section is
// named again when the file is read, from its position and type; when a
// named section further on carries that same name (after a delete moved
// the anonymous one up, a rename, or a type changed by a lenient read), the
// reader would merge the two, or refuse the file when their types differ.
// Ours is sounder there: such an anonymous section keeps the name it has
// (the platform writes it without, and its next read loses it). A named
// section before it that carries the name is no harm: the reader then
// holds the name twice, as the platform's does, and a lookup finds the
// first. Each section named this way makes one more explicit name: every
// name written is followed once to the anonymous section before it the
// reader would give it, if any. False when the memory for them is refused.
bool sections_written_named(const uci_package &pkg, bool with_names, std::vector<uint8_t> &named) {
  const size_t count = pkg.sections.size();
  std::vector<uint32_t> written;  // in the order found
  if (!alloc_try_reserve(&written, count)) return false;
  if (!alloc_try_reserve(&named, count)) return false;
  named.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (pkg.sections[i]->anonymous && !with_names) continue;
    named[i] = 1;
    written.push_back(static_cast<uint32_t>(i));
  }
  for (size_t next = 0; next < written.size(); ++next) {
    const std::string &name = pkg.sections[written[next]]->name;
    const long at = generated_position(name, count);
    // The reader counts every section it creates, named or not.
    if (at < 0 || static_cast<size_t>(at) >= written[next] || named[at] ||
        uci_anonymous_name(static_cast<unsigned>(at + 1), pkg.sections[at]->type) != name)
      continue;
    named[at] = 1;
    written.push_back(static_cast<uint32_t>(at));
  }
  return true;
}

// Appends, or says the memory for a package this long was refused.
struct body_writer {
  std::string text;
  bool refused = false;
  void add(std::string_view piece) {
    if (!refused && !alloc_try_append(&text, piece.data(), piece.size())) refused = true;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  void add_quoted(std::string_view value) {
    size_t quotes = 0;
    for (char c : value) quotes += c == '\'';
    // Room first, so the quoting itself never grows the text.
    if (refused || !alloc_grow_for(&text, value.size() + 2 + 3 * quotes)) {
      refused = true;
      return;
    }
    uci_append_quoted(text, value);
  }
};
}  // namespace

uci_status uci_write_package(const uci_package &pkg, std::string &out, bool with_names) {
  std::vector<uint8_t> named;
  if (!sections_written_named(pkg, with_names, named)) return UCI_ERR_MEM;
  body_writer body;
  for (size_t i = 0; i < pkg.sections.size(); ++i) {
    const uci_section &s = *pkg.sections[i];
    if (!uci_valid_type(s.type)) return UCI_ERR_INVAL;
    body.add("\nconfig ");
    if (type_needs_quotes(s.type))
      body.add_quoted(s.type);
    else
      body.add(s.type);
    if (named[i]) {
      if (!uci_valid_name(s.name)) return UCI_ERR_INVAL;
      body.add(' ');
      body.add_quoted(s.name);
    }
    body.add('\n');
    for (const auto &o : s.options) {
      if (!uci_valid_name(o.name)) return UCI_ERR_INVAL;
      if (o.type == uci_option_type::string) {
        if (!writable_value(o.value)) return UCI_ERR_INVAL;
        body.add("\toption ");
        body.add(o.name);
        body.add(' ');
        body.add_quoted(o.value);
        body.add('\n');
        continue;
      }
      for (const auto &item : o.items) {
        if (!writable_value(item)) return UCI_ERR_INVAL;
        body.add("\tlist ");
        body.add(o.name);
        body.add(' ');
        body.add_quoted(item);
        body.add('\n');
      }
    }
  }
  body.add('\n');
  if (body.refused) return UCI_ERR_MEM;
  if (out.empty()) {
    out.swap(body.text); // no second copy of a long package
    return UCI_OK;
  }
  if (!alloc_try_append(&out, body.text.data(), body.text.size())) return UCI_ERR_MEM;
  return UCI_OK;
}
