// `uci show` / `uci get` text forms (see uci_show.h).
#include "platform/uci_show.h"

#include <string>
#include <unordered_map>

#include "platform/seeded_hash.h"
#include "platform/uci_writer.h"

namespace {

void option_line(std::string &out, std::string_view prefix, const uci_option &o,
                 std::string_view delimiter) {
  out.append(prefix);
  out.push_back('.');
  out.append(o.name);
  out.push_back('=');
  if (o.type == uci_option_type::string) {
    uci_append_quoted(out, o.value);
  } else {
    for (size_t i = 0; i < o.items.size(); ++i) {
      if (i) out.append(delimiter);
      uci_append_quoted(out, o.items[i]);
    }
  }
  out.push_back('\n');
}

void section_block(std::string &out, const std::string &prefix, const uci_section &s,
                   std::string_view delimiter) {
  out.append(prefix);
  out.push_back('=');
  out.append(s.type);
  out.push_back('\n');
  for (const auto &o : s.options) option_line(out, prefix, o, delimiter);
}

}  // namespace

void uci_show_package(std::string &out, const uci_package &pkg, std::string_view delimiter,
                      bool real_names) {
  std::unordered_map<std::string_view, size_t, seeded_text_hash, std::equal_to<>> seen; // sections of each type so far
  for (const auto &s : pkg.sections) {
    std::string prefix = pkg.name + ".";
    size_t n = seen[s->type]++;
    if (s->anonymous && !real_names) {
      prefix += "@" + s->type + "[" + std::to_string(n) + "]";
    } else {
      prefix += s->name;
    }
    section_block(out, prefix, *s, delimiter);
  }
}

void uci_show_section(std::string &out, const uci_package &pkg, const uci_section &s,
                      std::string_view delimiter) {
  section_block(out, pkg.name + "." + s.name, s, delimiter);
}

void uci_show_option(std::string &out, const uci_package &pkg, const uci_section &s,
                     const uci_option &o, std::string_view delimiter) {
  option_line(out, pkg.name + "." + s.name, o, delimiter);
}

std::string uci_get_text(const uci_option &o, std::string_view delimiter) {
  if (o.type == uci_option_type::string) return o.value;
  std::string out;
  for (size_t i = 0; i < o.items.size(); ++i) {
    if (i) out.append(delimiter);
    const std::string &item = o.items[i];
    if (item.find_first_of(" \t\r\n") != std::string::npos)
      uci_append_quoted(out, item);
    else
      out.append(item);
  }
  return out;
}
