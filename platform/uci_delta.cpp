// Delta records: format, parse, replay (see uci_delta.h).
#include "platform/uci_delta.h"

#include <cstdint>

#include "platform/fallible_alloc.h"
#include "platform/text_index.h"
#include "platform/uci_parser.h"
#include "platform/uci_writer.h"
#include "platform/work_count.h"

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

namespace {

// The common part of strtol, strtoul and sscanf("%d"): leading blanks, an
// optional sign and decimal digits. `end` is where the digits stop, or 0
// when there are none (strtol's end pointer is then the start).
struct c_number {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  size_t end = 0;
};

c_number scan_c_number(std::string_view text) {
  c_number n;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
  size_t digits = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (n.magnitude > (UINT64_MAX - d) / 10)
      n.overflow = true;
    else
      n.magnitude = n.magnitude * 10 + d;
  }
  if (i > digits) n.end = i;
  return n;
}

// strtol's result, kept in an int as the platform's tool keeps it (the low
// 32 bits: 4294967296 becomes 0).
int as_c_int_from_long(const c_number &n) {
  int64_t v;
  if (n.negative)
    v = n.overflow || n.magnitude > uint64_t(INT64_MAX) + 1 ? INT64_MIN : static_cast<int64_t>(0 - n.magnitude);
  else
    v = n.overflow || n.magnitude > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n.magnitude);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace

bool uci_scan_int(std::string_view text, int &out) {
  c_number n = scan_c_number(text);
  if (n.end == 0) return false;
  out = as_c_int_from_long(n);
  return true;
}

bool uci_parse_section_index(std::string_view text, int &out) {
  c_number n = scan_c_number(text);
  if (n.end != text.size() && !text.empty()) return false;
  out = n.end == 0 ? 0 : as_c_int_from_long(n);
  return true;
}

size_t uci_parse_position(std::string_view text) {
  c_number n = scan_c_number(text);
  if (n.end == 0) return 0;
  // strtoul: a number too large is the largest one, a negative one wraps.
  uint64_t v = n.overflow ? UINT64_MAX : (n.negative ? 0 - n.magnitude : n.magnitude);
  int pos = static_cast<int32_t>(static_cast<uint32_t>(v));
  return pos < 0 ? 0 : static_cast<size_t>(pos);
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
  // The address is looked through a few times, each in one pass.
  work_count(work_reader::uci_delta, token.size());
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

std::vector<uci_delta> uci_delta_parse_text(std::string_view text, std::string_view package, bool *held) {
  std::vector<uci_delta> records;
  uci_tokenizer tok(text);
  std::string token;
  if (held) *held = true;
  while (!tok.at_end()) {
    tok.begin_line();
    int r = tok.next_arg(token);
    if (r > 0 && tok.refused()) {
      if (held) *held = false;
      // What follows a record on its line makes it malformed, and is never
      // read as words: a quote it opens would swallow the records after it.
    } else if (r > 0 && tok.rest_is_blank()) {
      uci_delta d;
      if (uci_delta_parse(token, package, d)) {
        if (!alloc_grow_for(&records, 1)) {
          if (held) *held = false;
          return records;
        }
        records.push_back(std::move(d));
      }
    }
    tok.skip_line();
  }
  return records;
}

namespace {

// One record replayed as a real operation. False when it cannot be applied
// (missing section, bad type or name, bad index, or no memory for another
// section or option, or for the order of the sections); the package is
// then unchanged. A list item the list cannot hold leaves the list refused
// (see uci_section_add_list).
bool apply_record(uci_package &pkg, const uci_delta &d, uci_edit_batch &batch) {
  uci_section *s = pkg.find_section(d.section);
  const bool has_option = !d.option.empty();
  if (s && has_option) batch.take(*s);
  switch (d.cmd) {
    case uci_delta_cmd::set:
      // Ours is sounder: an option deleted and set again in one delta is
      // set, as each record says in turn; the platform's commit of such a
      // delta leaves the option out of the file.
      if (has_option) {
        if (!s) return false;
        if (d.value.empty()) {
          uci_section_delete_option(*s, d.option);
          return true;
        }
        return uci_section_set_option(*s, d.option, d.value) == uci_edit::done;
      }
      if (d.value.empty()) {
        if (s) uci_package_delete_section(pkg, s);
        return s != nullptr;
      }
      if (!uci_valid_type(d.value)) return false;
      if (s) {
        // Ours is sounder: a retyped anonymous section stays anonymous; the
        // platform writes it out under its generated name, as a named one.
        s->type = d.value;
        return true;
      }
      return uci_package_add_section(pkg, d.value, d.section, false) != nullptr;
    case uci_delta_cmd::add:
      if (!uci_valid_type(d.value)) return false;
      return uci_package_add_section(pkg, d.value, d.section, true) != nullptr;
    case uci_delta_cmd::remove: {
      if (!s) return false;
      if (!has_option) {
        uci_package_delete_section(pkg, s);
        return true;
      }
      uci_option *o = s->find_option(d.option);
      if (!o) return false;
      if (d.has_value && !d.value.empty() && o->type == uci_option_type::list) {
        int index = 0;
        if (!uci_scan_int(d.value, index)) return false;
        if (index >= 0) uci_section_delete_list_item(*s, d.option, static_cast<size_t>(index));
        return true;
      }
      uci_section_delete_option(*s, d.option);
      return true;
    }
    case uci_delta_cmd::list_add:
      if (!s) return false;
      return uci_section_add_list(*s, d.option, d.value) != uci_edit::no_room;
    case uci_delta_cmd::list_del:
      if (!s) return false;
      uci_section_del_list(*s, d.option, d.value);
      return true;
    case uci_delta_cmd::rename:
      if (!s || !uci_valid_name(d.value)) return false;
      if (has_option) return uci_section_rename_option(*s, d.option, d.value);
      return uci_package_rename_section(pkg, s, d.value);
    case uci_delta_cmd::reorder:
      return s && uci_package_reorder_section(pkg, s, uci_parse_position(d.value));
  }
  return false;
}

// Where the adds of one replay went, by the name their records gave.
class moved_names {
 public:
  const std::string *find(std::string_view from) const {
    const uint32_t at = index_.find(from, count(), from_at{from_});
    return at == text_index::NOT_FOUND ? nullptr : &to_[at];
  }
  // False when the memory for another one is refused.
  bool put(std::string_view from, const std::string &to) {
    const uint32_t at = index_.find(from, count(), from_at{from_});
    if (at != text_index::NOT_FOUND) {
      to_[at] = to;
      return true;
    }
    if (!alloc_grow_for(&from_, 1) || !alloc_grow_for(&to_, 1)) return false;
    from_.emplace_back(from);
    to_.push_back(to);
    if (index_.grew(count(), from_at{from_})) return true;
    from_.pop_back();
    to_.pop_back();
    return false;
  }

 private:
  struct from_at {
    const std::vector<std::string> &names;
    std::string_view operator()(uint32_t at) const { return names[at]; }
  };
  uint32_t count() const { return static_cast<uint32_t>(from_.size()); }
  std::vector<std::string> from_, to_;
  text_index index_;
};

}  // namespace

size_t uci_delta_replay(uci_package &pkg, const std::vector<uci_delta> &records) {
  uci_edit_batch batch(pkg);
  moved_names moved;
  size_t applied = 0;
  uci_delta copy;
  for (const auto &record : records) {
    work_count(work_reader::uci_delta);
    const uci_delta *d = &record;
    if (const std::string *to = moved.find(record.section)) {
      copy = record;
      copy.section = *to;
      d = &copy;
    }
    if (d->cmd == uci_delta_cmd::add && pkg.find_section(d->section)) {
      if (!uci_valid_type(d->value)) continue;
      // Ours is sounder: the platform's replay turns the section that holds
      // the name into the added one, dropping its name; here it keeps both,
      // and the add goes to a name no section holds. Room to follow it
      // first: the records after it must not change the section that has
      // the name. Those of an add that could not be made go nowhere.
      if (!moved.put(record.section, {})) continue;
      const uci_section *added = uci_package_add_unheld_section(pkg, d->value);
      if (!added) continue;
      (void)moved.put(record.section, added->name);
      ++applied;
      continue;
    }
    if (apply_record(pkg, *d, batch)) ++applied;
  }
  return applied;
}

bool uci_delta_matches(const uci_delta &d, std::string_view section, std::string_view option) {
  if (d.section != section) return false;
  return option.empty() || d.option == option;
}
