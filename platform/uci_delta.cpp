// Delta records: format, parse, replay (see uci_delta.h).
#include "platform/uci_delta.h"

#include "platform/uci_parser.h"
#include "platform/uci_writer.h"

namespace {

void append_address(std::string &out, std::string_view package, const uci_delta &d) {
  out.append(package);
  out.push_back('.');
  out.append(d.section);
  if (!d.option.empty()) {
    out.push_back('.');
    out.append(d.option);
  }
}

}  // namespace

bool uci_parse_index(std::string_view text, size_t &out) {
  if (text.empty() || text.size() > 9) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

void uci_delta_format(std::string &out, std::string_view package, const uci_delta &d) {
  if (d.cmd != uci_delta_cmd::set) out.push_back(static_cast<char>(d.cmd));
  append_address(out, package, d);
  if (d.has_value) {
    out.push_back('=');
    uci_append_quoted(out, d.value);
  }
  out.push_back('\n');
}

void uci_delta_format_change(std::string &out, std::string_view package, const uci_delta &d) {
  if (d.cmd == uci_delta_cmd::remove) {
    out.push_back('-');
    append_address(out, package, d);
    out.push_back('\n');
    return;
  }
  append_address(out, package, d);
  if (d.cmd == uci_delta_cmd::list_add)
    out.push_back('+');
  else if (d.cmd == uci_delta_cmd::list_del)
    out.push_back('-');
  out.push_back('=');
  uci_append_quoted(out, d.value);
  out.push_back('\n');
}

bool uci_delta_parse(std::string_view token, std::string_view package, uci_delta &d) {
  d = uci_delta{};
  if (token.empty()) return false;
  switch (token[0]) {
    case '+': case '-': case '|': case '~': case '@': case '^':
      d.cmd = static_cast<uci_delta_cmd>(token[0]);
      token.remove_prefix(1);
      break;
    default:
      d.cmd = uci_delta_cmd::set;
  }
  std::string_view address = token;
  size_t eq = token.find('=');
  if (eq != std::string_view::npos) {
    address = token.substr(0, eq);
    d.has_value = true;
    d.value.assign(token.substr(eq + 1));
  }
  size_t dot1 = address.find('.');
  if (dot1 == std::string_view::npos || address.substr(0, dot1) != package) return false;
  std::string_view rest = address.substr(dot1 + 1);
  size_t dot2 = rest.find('.');
  std::string_view section = rest.substr(0, dot2);
  std::string_view option;
  if (dot2 != std::string_view::npos) {
    option = rest.substr(dot2 + 1);
    if (option.find('.') != std::string_view::npos || !uci_valid_name(option)) return false;
  }
  if (!uci_valid_name(section)) return false;
  d.section.assign(section);
  d.option.assign(option);
  const bool has_option = !option.empty();
  switch (d.cmd) {
    case uci_delta_cmd::set:
    case uci_delta_cmd::rename:
      return d.has_value;
    case uci_delta_cmd::add:
    case uci_delta_cmd::reorder:
      return d.has_value && !has_option;
    case uci_delta_cmd::list_add:
    case uci_delta_cmd::list_del:
      return d.has_value && has_option;
    case uci_delta_cmd::remove:
      return true;
  }
  return false;
}

std::vector<uci_delta> uci_delta_parse_text(std::string_view text, std::string_view package) {
  std::vector<uci_delta> records;
  uci_tokenizer tok(text);
  std::string token, extra;
  while (!tok.at_end()) {
    tok.begin_line();
    int r = tok.next_arg(token);
    if (r > 0 && tok.next_arg(extra) == 0) {
      uci_delta d;
      if (uci_delta_parse(token, package, d)) records.push_back(std::move(d));
    }
    tok.skip_line();
  }
  return records;
}

bool uci_delta_apply(uci_package &pkg, const uci_delta &d) {
  uci_section *s = pkg.find_section(d.section);
  const bool has_option = !d.option.empty();
  switch (d.cmd) {
    case uci_delta_cmd::set:
      if (has_option) {
        if (!s) return false;
        if (d.value.empty()) {
          uci_section_delete_option(*s, d.option);
          return true;
        }
        uci_section_set_option(*s, d.option, d.value);
        return true;
      }
      if (d.value.empty()) {
        if (s) uci_package_delete_section(pkg, s);
        return s != nullptr;
      }
      if (!uci_valid_type(d.value)) return false;
      if (s)
        s->type = d.value;
      else
        uci_package_add_section(pkg, d.value, d.section, false);
      return true;
    case uci_delta_cmd::add:
      if (!uci_valid_type(d.value)) return false;
      uci_package_add_section(pkg, d.value, d.section, true);
      return true;
    case uci_delta_cmd::remove: {
      if (!s) return false;
      if (!has_option) {
        uci_package_delete_section(pkg, s);
        return true;
      }
      uci_option *o = s->find_option(d.option);
      if (!o) return false;
      if (d.has_value && o->type == uci_option_type::list) {
        size_t index = 0;
        if (!uci_parse_index(d.value, index)) return false;
        uci_section_delete_list_item(*s, d.option, index);
        return true;
      }
      uci_section_delete_option(*s, d.option);
      return true;
    }
    case uci_delta_cmd::list_add:
      if (!s) return false;
      uci_section_add_list(*s, d.option, d.value);
      return true;
    case uci_delta_cmd::list_del:
      if (!s) return false;
      uci_section_del_list(*s, d.option, d.value);
      return true;
    case uci_delta_cmd::rename:
      if (!s || !uci_valid_name(d.value)) return false;
      if (has_option) return uci_section_rename_option(*s, d.option, d.value);
      uci_package_rename_section(pkg, s, d.value);
      return true;
    case uci_delta_cmd::reorder: {
      size_t to = 0;
      if (!s || !uci_parse_index(d.value, to)) return false;
      uci_package_reorder_section(pkg, s, to);
      return true;
    }
  }
  return false;
}

bool uci_delta_matches(const uci_delta &d, std::string_view section, std::string_view option) {
  if (d.section != section) return false;
  return option.empty() || d.option == option;
}
