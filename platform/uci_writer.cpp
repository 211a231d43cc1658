// UCI text writer (see uci_writer.h).
#include "platform/uci_writer.h"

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
}  // namespace

uci_status uci_write_package(const uci_package &pkg, std::string &out, bool with_names) {
  std::string body;
  for (const auto &s : pkg.sections) {
    if (!uci_valid_type(s->type)) return UCI_ERR_INVAL;
    body.append("\nconfig ");
    if (type_needs_quotes(s->type))
      uci_append_quoted(body, s->type);
    else
      body.append(s->type);
    if (!s->anonymous || with_names) {
      if (!uci_valid_name(s->name)) return UCI_ERR_INVAL;
      body.push_back(' ');
      uci_append_quoted(body, s->name);
    }
    body.push_back('\n');
    for (const auto &o : s->options) {
      if (!uci_valid_name(o.name)) return UCI_ERR_INVAL;
      if (o.type == uci_option_type::string) {
        if (!writable_value(o.value)) return UCI_ERR_INVAL;
        body.append("\toption ");
        body.append(o.name);
        body.push_back(' ');
        uci_append_quoted(body, o.value);
        body.push_back('\n');
        continue;
      }
      for (const auto &item : o.items) {
        if (!writable_value(item)) return UCI_ERR_INVAL;
        body.append("\tlist ");
        body.append(o.name);
        body.push_back(' ');
        uci_append_quoted(body, item);
        body.push_back('\n');
      }
    }
  }
  body.push_back('\n');
  if (out.empty())
    out.swap(body); // no second copy of a long package
  else
    out.append(body);
  return UCI_OK;
}
