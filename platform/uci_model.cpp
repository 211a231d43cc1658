// In-memory UCI packages and their edits (see uci_model.h).
#include "platform/uci_model.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/fallible_alloc.h"

const char *uci_status_text(int status) {
  switch (status) {
    case UCI_OK: return "Success";
    case UCI_ERR_MEM: return "Out of memory";
    case UCI_ERR_INVAL: return "Invalid argument";
    case UCI_ERR_NOTFOUND: return "Entry not found";
    case UCI_ERR_IO: return "I/O error";
    case UCI_ERR_PARSE: return "Parse error";
    case UCI_ERR_DUPLICATE: return "Duplicate entry";
    default: return "Unknown error";
  }
}

uint64_t uci_next_package_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint32_t uci_section::indexed_position(std::string_view option_name) const {
  return index_.find(option_name, static_cast<uint32_t>(options.size()),
                     [this](uint32_t at) { return option_name_at(at); });
}

// An index the memory refuses leaves this one lookup to look through the
// options; an option added next is refused.
uci_option *uci_section::find_option(std::string_view option_name) {
  index_.refresh(static_cast<uint32_t>(options.size()), [this](uint32_t at) { return option_name_at(at); });
  const uint32_t at = indexed_position(option_name);
  return at == text_index::NOT_FOUND ? nullptr : &options[at];
}

const uci_option *uci_section::find_option(std::string_view option_name) const {
  const uint32_t at = indexed_position(option_name);
  return at == text_index::NOT_FOUND ? nullptr : &options[at];
}

uci_option *uci_section::add_option(std::string_view option_name, uci_option_type type) {
  if (!alloc_grow_for(&options, 1)) return nullptr;
  uci_option &o = options.emplace_back();
  o.name.assign(option_name);
  o.type = type;
  if (!index_.grew(static_cast<uint32_t>(options.size()), [this](uint32_t at) { return option_name_at(at); })) {
    options.pop_back();
    return nullptr;
  }
  return &o;
}

uci_section *uci_package::find_section(std::string_view section_name) {
  const auto name_at = [this](uint32_t at) { return section_name_at(at); };
  const auto count = static_cast<uint32_t>(sections.size());
  index_.refresh(count, name_at);
  const uint32_t at = index_.find(section_name, count, name_at);
  return at == text_index::NOT_FOUND ? nullptr : sections[at].get();
}

long uci_package::index_of(const uci_section *section) const {
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].get() == section) return static_cast<long>(i);
  return -1;
}

namespace {
bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

bool uci_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!name_char(c)) return false;
  return true;
}

bool uci_valid_type(std::string_view type) {
  if (type.empty()) return false;
  for (unsigned char c : type)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool uci_valid_package_line_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!name_char(c) && c != '-') return false;
  return true;
}

bool uci_valid_package_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x21 || c > 0x7e || c == '.' || c == '/') return false;
  return true;
}

bool uci_valid_value(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string uci_anonymous_name(unsigned counter, std::string_view type) {
  // The platform's hash adds each byte as a signed char, so bytes from 0x80
  // on count as negative; the names it generates are in files and deltas.
  uint32_t h = 5381;
  for (char c : type) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  h &= 0x7fffffff;
  char buf[32];
  snprintf(buf, sizeof(buf), "cfg%02x%04x", counter, static_cast<unsigned>(h % 65536));
  return buf;
}

const uci_option *uci_section_first_refused(const uci_section &section) {
  for (const auto &o : section.options)
    if (o.refused) return &o;
  return nullptr;
}

const uci_option *uci_package_first_refused(const uci_package &pkg, const uci_section **section) {
  for (const auto &s : pkg.sections) {
    if (const uci_option *o = uci_section_first_refused(*s)) {
      if (section) *section = s.get();
      return o;
    }
  }
  return nullptr;
}

uci_section *uci_package_add_section(uci_package &pkg, std::string_view type,
                                     std::string_view name, bool anonymous) {
  if (!alloc_grow_for(&pkg.sections, 1)) return nullptr;
  auto section = std::make_unique<uci_section>();
  const unsigned counter = pkg.section_counter++;
  section->type.assign(type);
  section->anonymous = anonymous || name.empty();
  if (name.empty()) {
    // The platform hands out a generated name even when a named section
    // already has it, and the two then merge; a taken name is skipped.
    section->name = uci_anonymous_name(pkg.section_counter, type);
    while (pkg.find_section(section->name))
      section->name = uci_anonymous_name(++pkg.section_counter, type);
  } else {
    section->name.assign(name);
  }
  uci_section *raw = section.get();
  pkg.sections.push_back(std::move(section));
  if (!pkg.index_.grew(static_cast<uint32_t>(pkg.sections.size()), [&pkg](uint32_t at) { return pkg.section_name_at(at); })) {
    pkg.sections.pop_back();
    pkg.section_counter = counter;
    return nullptr;
  }
  return raw;
}

void uci_package_delete_section(uci_package &pkg, uci_section *section) {
  auto it = std::find_if(pkg.sections.begin(), pkg.sections.end(),
                         [&](const auto &s) { return s.get() == section; });
  if (it == pkg.sections.end()) return;
  pkg.invalidate_index();
  pkg.sections.erase(it);
}

void uci_package_reorder_section(uci_package &pkg, uci_section *section, size_t to) {
  long from = pkg.index_of(section);
  if (from < 0) return;
  auto owned = std::move(pkg.sections[static_cast<size_t>(from)]);
  pkg.sections.erase(pkg.sections.begin() + from);
  to = std::min(to, pkg.sections.size());
  pkg.sections.insert(pkg.sections.begin() + static_cast<long>(to), std::move(owned));
  pkg.invalidate_index();
}

void uci_package_rename_section(uci_package &pkg, uci_section *section, std::string_view name) {
  pkg.invalidate_index();
  section->name.assign(name);
  section->anonymous = false;
}

namespace {

// Lets the option's value and items go, their memory with them.
void release_content(uci_option &o) {
  std::string().swap(o.value);
  std::vector<std::string>().swap(o.items);
}

// The option of that name, appended with the type when missing; nullptr
// when the section cannot take another option.
uci_option *option_for_edit(uci_section &section, std::string_view name, uci_option_type type) {
  if (uci_option *o = section.find_option(name)) return o;
  return section.add_option(name, type);
}

}  // namespace

uci_edit uci_section_set_option(uci_section &section, std::string_view name, std::string value) {
  uci_option *o = option_for_edit(section, name, uci_option_type::string);
  if (!o) return uci_edit::no_room;
  release_content(*o);
  o->type = uci_option_type::string;
  o->refused = false;
  o->value = std::move(value);
  return uci_edit::done;
}

uci_edit uci_section_add_list(uci_section &section, std::string_view name, std::string value) {
  uci_option *o = option_for_edit(section, name, uci_option_type::list);
  if (!o) return uci_edit::no_room;
  const bool was_string = o->type == uci_option_type::string;
  o->type = uci_option_type::list;
  if (o->refused) return uci_edit::refused;
  if (!alloc_grow_for(&o->items, was_string ? 2 : 1)) {
    release_content(*o);
    o->refused = true;
    return uci_edit::refused;
  }
  if (was_string) {
    o->items.clear();
    o->items.push_back(std::move(o->value));
    o->value.clear();
  }
  o->items.push_back(std::move(value));
  return uci_edit::done;
}

uci_edit uci_section_refuse_option(uci_section &section, std::string_view name, uci_option_type type) {
  uci_option *o = option_for_edit(section, name, type);
  if (!o) return uci_edit::no_room;
  release_content(*o);
  o->type = type;
  o->refused = true;
  return uci_edit::refused;
}

bool uci_section_del_list(uci_section &section, std::string_view name, std::string_view value) {
  uci_option *o = section.find_option(name);
  if (!o || o->type != uci_option_type::list || o->refused) return false;
  auto before = o->items.size();
  o->items.erase(std::remove(o->items.begin(), o->items.end(), value), o->items.end());
  return o->items.size() != before;
}

bool uci_section_delete_option(uci_section &section, std::string_view name) {
  uci_option *o = section.find_option(name);
  if (!o) return false;
  // The options after it move up a place: the index is built again when
  // next needed.
  section.invalidate_index();
  section.options.erase(section.options.begin() + (o - section.options.data()));
  return true;
}

bool uci_section_delete_list_item(uci_section &section, std::string_view name, size_t index) {
  uci_option *o = section.find_option(name);
  if (!o || o->type != uci_option_type::list || index >= o->items.size()) return false;
  o->items.erase(o->items.begin() + static_cast<long>(index));
  return true;
}

bool uci_section_rename_option(uci_section &section, std::string_view from, std::string_view to) {
  uci_option *o = section.find_option(from);
  if (!o) return false;
  const auto position = static_cast<uint32_t>(o - section.options.data());
  const auto name_at = [&section](uint32_t at) { return section.option_name_at(at); };
  // A name another option holds already: a lookup finds the earlier of the
  // two, as a walk in order would.
  if (section.indexed_position(to) != text_index::NOT_FOUND) section.invalidate_index();
  section.index_.remove(position, name_at);
  o->name.assign(to);
  if (!section.index_.add(position, name_at)) section.invalidate_index();
  return true;
}

namespace {

// A copy of the option; one whose content cannot be held is marked refused.
void copy_option(const uci_option &from, uci_option &to) {
  to.name = from.name;
  to.type = from.type;
  to.refused = from.refused;
  if (from.refused) return;
  const bool room = (from.value.size() <= ALLOC_GROW_START || alloc_try_reserve(&to.value, from.value.size())) &&
                    alloc_try_reserve(&to.items, from.items.size());
  if (!room) {
    release_content(to);
    to.refused = true;
    return;
  }
  to.value = from.value;
  to.items.assign(from.items.begin(), from.items.end());
}

std::unique_ptr<uci_section> clone_section(const uci_section &from) {
  auto copy = std::make_unique<uci_section>();
  copy->name = from.name;
  copy->type = from.type;
  copy->anonymous = from.anonymous;
  if (!alloc_try_reserve(&copy->options, from.options.size())) return nullptr;
  copy->options.resize(from.options.size());
  for (size_t i = 0; i < from.options.size(); ++i) copy_option(from.options[i], copy->options[i]);
  return copy;
}

}  // namespace

std::unique_ptr<uci_package> uci_package_clone(const uci_package &pkg) {
  auto copy = std::make_unique<uci_package>();
  copy->name = pkg.name;
  copy->path = pkg.path;
  copy->from_override = pkg.from_override;
  copy->section_counter = pkg.section_counter;
  if (!alloc_try_reserve(&copy->sections, pkg.sections.size())) return nullptr;
  for (const auto &s : pkg.sections) {
    auto section = clone_section(*s);
    if (!section) return nullptr;
    copy->sections.push_back(std::move(section));
  }
  return copy;
}
