// In-memory UCI packages and their edits (see uci_model.h).
#include "platform/uci_model.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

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

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Lets the option's value and items go, their memory with them; a list edit
// of its items is left behind.
void release_content(uci_option &o) {
  std::string().swap(o.value);
  std::vector<std::string>().swap(o.items);
  o.list_edit = kNone;
}

// Options keep their places: a position's order is its own.
bool in_place(uint32_t a, uint32_t b) { return a < b; }

}  // namespace

// A list whose items a batch deletes, by value or by index: its values held
// (once a value was deleted), the order of the items left in a tree (once
// an index is asked for after a delete). A deleted item holds, until the
// batch ends, the one text no item can: a NUL byte (neither the parser nor
// an address takes one).
struct uci_list_edit {
  uint32_t live = 0;
  text_holders values;
  rank_tree ranks;
};

namespace {

const std::string_view kGoneItem("\0", 1);

}  // namespace

// Everything in the store that reaches into a package's or a section's
// private state: their indexes, the order tree, what a batch left to do.
struct uci_edits {
  using text_at_fn = text_holders::text_at_fn;
  using before_fn = text_holders::before_fn;

  // ---- names and order --------------------------------------------------
  static auto option_names(const uci_section &s) {
    return [&s](uint32_t at) -> std::string_view { return s.options[at].name; };
  }
  static auto section_names(const uci_package &pkg) {
    return [&pkg](uint32_t at) -> std::string_view { return pkg.sections[at]->name; };
  }
  // The sections' order tree while a batch has moved one, else nullptr.
  static const rank_tree *order_of(const uci_package &pkg) {
    return pkg.batch_ && pkg.batch_->order_.ready() ? &pkg.batch_->order_ : nullptr;
  }
  static auto section_order(const uci_package &pkg) {
    return [order = order_of(pkg)](uint32_t a, uint32_t b) { return order ? order->rank(a) < order->rank(b) : a < b; };
  }

  // The index of a list of `count` entries built from the named ones;
  // none when its memory is refused (a lookup then looks through them).
  static void build_names(text_holders &index, uint32_t count, text_at_fn names, before_fn before) {
    work_count(work_reader::uci_delta, count);
    if (!index.reset(count)) return;
    for (uint32_t at = 0; at < count; ++at)
      if (!names(at).empty() && !index.join(at, names, before)) return index.clear();
  }
  // A list past a few entries is served from its index, built when missing.
  static void refresh_names(text_holders &index, uint32_t count, text_at_fn names, before_fn before) {
    if (!index.ready() && count > text_holders::SCAN_MAX) build_names(index, count, names, before);
  }
  // The list grew by its last entry; false when the index it now needs is
  // refused.
  static bool names_grew(text_holders &index, uint32_t count, text_at_fn names, before_fn before) {
    if (index.ready()) return index.join(count - 1, names, before);
    if (count > text_holders::SCAN_MAX) build_names(index, count, names, before);
    return count <= text_holders::SCAN_MAX || index.ready();
  }
  // Positions in order again: the index follows.
  static void names_moved(text_holders &index, uint32_t count, text_at_fn names, before_fn before) {
    index.clear();
    refresh_names(index, count, names, before);
  }

  // ---- options -----------------------------------------------------------
  static uint32_t count_of(const uci_section &s) { return static_cast<uint32_t>(s.options.size()); }
  static uint32_t at_of(const uci_section &s, const uci_option &o) { return static_cast<uint32_t>(&o - s.options.data()); }

  static uci_option *find_option(uci_section &s, std::string_view name) {
    if (name.empty()) return nullptr;
    const auto names = option_names(s);
    refresh_names(s.index_, count_of(s), names, in_place);
    const uint32_t at = s.index_.first(name, count_of(s), names);
    return at == kNone ? nullptr : &s.options[at];
  }

  static uci_option *add_option(uci_section &s, std::string_view name, uci_option_type type) {
    if (!alloc_grow_for(&s.options, 1)) return nullptr;
    uci_option &o = s.options.emplace_back();
    o.name.assign(name);
    o.type = type;
    if (names_grew(s.index_, count_of(s), option_names(s), in_place)) return &o;
    s.options.pop_back();
    return nullptr;
  }

  static void remove_option(uci_section &s, uci_option &o) {
    work_count(work_reader::uci_delta);
    s.index_.leave(at_of(s, o), option_names(s), in_place);
    release_content(o);
    o.name = std::string();
    ++s.removed_;
    if (!s.batch_) settle_section(s);
  }

  static void rename_option(uci_section &s, uci_option &o, std::string_view to) {
    const auto names = option_names(s);
    s.index_.leave(at_of(s, o), names, in_place);
    o.name.assign(to);
    // Without the index a look through the options still finds the first:
    // their positions are their order, deleted ones have no name.
    if (!s.index_.join(at_of(s, o), names, in_place)) s.index_.clear();
  }

  // The deleted options and list items taken out in one pass each.
  static void settle_section(uci_section &s) {
    if (s.batch_ && !s.batch_->lists_.empty())
      for (uci_option &o : s.options) settle_list(s, o);
    s.batch_ = nullptr;
    if (s.removed_ == 0) return;
    work_count(work_reader::uci_delta, s.options.size());
    s.options.erase(std::remove_if(s.options.begin(), s.options.end(), [](const uci_option &o) { return o.name.empty(); }),
                    s.options.end());
    s.removed_ = 0;
    names_moved(s.index_, count_of(s), option_names(s), in_place);
  }

  // ---- lists -------------------------------------------------------------
  static uci_list_edit *list_edit_of(uci_section &s, uci_option &o);
  static bool values_held(uci_list_edit &e, const uci_option &o);
  static void remove_item(uci_list_edit &e, uci_option &o, uint32_t at);
  static bool del_list(uci_section &s, uci_option &o, std::string_view value);
  static bool delete_list_item(uci_section &s, uci_option &o, size_t index);
  static void list_grew(uci_section &s, uci_option &o);
  static void settle_list(uci_section &s, uci_option &o);

  // ---- sections ----------------------------------------------------------
  static uint32_t count_of(const uci_package &pkg) { return static_cast<uint32_t>(pkg.sections.size()); }
  // The slot of a live section of the package, or kNone.
  static uint32_t slot_of(const uci_package &pkg, const uci_section *s) {
    if (!s || s->slot_ >= pkg.sections.size() || pkg.sections[s->slot_].get() != s || s->name.empty()) return kNone;
    return s->slot_;
  }

  static uci_section *find_section(uci_package &pkg, std::string_view name) {
    if (name.empty()) return nullptr;
    const auto names = section_names(pkg);
    const auto order = section_order(pkg);
    refresh_names(pkg.index_, count_of(pkg), names, order);
    const uint32_t at = pkg.index_.first(name, count_of(pkg), names);
    return at == kNone ? nullptr : pkg.sections[at].get();
  }

  static uci_section *add_section(uci_package &pkg, std::unique_ptr<uci_section> section) {
    if (!alloc_grow_for(&pkg.sections, 1)) return nullptr;
    const uint32_t at = count_of(pkg);
    section->slot_ = at;
    pkg.sections.push_back(std::move(section));
    rank_tree *order = pkg.batch_ && pkg.batch_->order_.ready() ? &pkg.batch_->order_ : nullptr;
    if (order && !order->append()) {
      pkg.sections.pop_back();
      return nullptr;
    }
    if (names_grew(pkg.index_, at + 1, section_names(pkg), section_order(pkg))) return pkg.sections.back().get();
    if (order) order->pop();
    pkg.sections.pop_back();
    return nullptr;
  }

  static void remove_section(uci_package &pkg, uci_section &s) {
    work_count(work_reader::uci_delta);
    pkg.index_.leave(s.slot_, section_names(pkg), section_order(pkg));
    uci_edit_batch &batch = *pkg.batch_;
    if (batch.order_.ready()) batch.order_.erase(s.slot_);
    s.name = std::string();
    ++batch.removed_;
  }

  // The section takes its name back in the index; without the memory for
  // that, the package is put in order and its index built again.
  static void rejoin(uci_package &pkg, uci_section &s) {
    if (pkg.index_.join(s.slot_, section_names(pkg), section_order(pkg))) return;
    settle(pkg);
    names_moved(pkg.index_, count_of(pkg), section_names(pkg), section_order(pkg));
  }

  static void rename_section(uci_package &pkg, uci_section &s, std::string_view name) {
    pkg.index_.leave(s.slot_, section_names(pkg), section_order(pkg));
    s.name.assign(name);
    s.anonymous = false;
    rejoin(pkg, s);
  }

  // The order tree, built once a batch moves a section, with the index a
  // lookup then needs (a look through the sections would meet them in
  // their slots' order); false when their memory is refused.
  static bool ordered(uci_package &pkg) {
    rank_tree &order = pkg.batch_->order_;
    if (order.ready()) return true;
    if (!pkg.index_.ready()) build_names(pkg.index_, count_of(pkg), section_names(pkg), section_order(pkg));
    work_count(work_reader::uci_delta, pkg.sections.size());
    if (!pkg.index_.ready() || !order.build(count_of(pkg))) return false;
    for (uint32_t at = 0; at < count_of(pkg); ++at)
      if (pkg.sections[at]->name.empty()) order.erase(at);
    return true;
  }

  static bool reorder_section(uci_package &pkg, uci_section &s, size_t to, bool *moved) {
    if (!ordered(pkg)) return false;
    work_count(work_reader::uci_delta);
    rank_tree &order = pkg.batch_->order_;
    const uint32_t rank = static_cast<uint32_t>(std::min<size_t>(to, order.size() - 1));
    if (moved) *moved = order.rank(s.slot_) != rank;
    pkg.index_.leave(s.slot_, section_names(pkg), section_order(pkg));
    order.erase(s.slot_);
    order.insert(s.slot_, rank);
    rejoin(pkg, s);
    return true;
  }

  // Each section goes to the slot of its rank (the tree's, or its own
  // among those left), deleted ones past the last, by swaps along the
  // permutation's cycles; then the deleted ones go, and the index follows.
  static void settle(uci_package &pkg) {
    uci_edit_batch &batch = *pkg.batch_;
    if (batch.touched_) {
      for (auto &section : pkg.sections)
        if (section->batch_ && !section->name.empty()) settle_section(*section);
      batch.touched_ = false;
      batch.lists_.clear();
    }
    if (!batch.order_.ready() && batch.removed_ == 0) return;
    auto &sections = pkg.sections;
    work_count(work_reader::uci_delta, sections.size());
    uint32_t next = 0;
    if (batch.order_.ready())
      batch.order_.walk([&](uint32_t at) { sections[at]->slot_ = next++; });
    else
      for (auto &section : sections)
        if (!section->name.empty()) section->slot_ = next++;
    const uint32_t live = next;
    for (auto &section : sections)
      if (section->name.empty()) section->slot_ = next++;
    for (uint32_t at = 0; at < count_of(pkg); ++at)
      while (sections[at]->slot_ != at) std::swap(sections[at], sections[sections[at]->slot_]);
    sections.erase(sections.begin() + live, sections.end());
    batch.order_.clear();
    batch.removed_ = 0;
    names_moved(pkg.index_, count_of(pkg), section_names(pkg), section_order(pkg));
  }

  // A batch held open across calls; none while another batch is open.
  static void hold(uci_package &pkg) {
    if (!pkg.held_ && !pkg.batch_) pkg.held_ = std::make_unique<uci_edit_batch>(pkg);
  }
  static void release(uci_package &pkg) { pkg.held_.reset(); }

  static void take(uci_edit_batch &batch, uci_section &s) {
    s.batch_ = batch.pkg_.batch_;
    s.batch_->touched_ = true;
  }
  static void set_slot(uci_section &s, uint32_t slot) { s.slot_ = slot; }
};

// ---- lists ------------------------------------------------------------------

namespace {

auto item_values(const uci_option &o) {
  return [&o](uint32_t at) -> std::string_view { return o.items[at]; };
}

}  // namespace

// The edit of a list in a batch, made at its first delete; nullptr when its
// memory is refused.
uci_list_edit *uci_edits::list_edit_of(uci_section &s, uci_option &o) {
  auto &edits = s.batch_->lists_;
  if (o.list_edit != kNone) return edits[o.list_edit].get();
  if (!alloc_grow_for(&edits, 1)) return nullptr;
  edits.push_back(std::make_unique<uci_list_edit>());
  edits.back()->live = static_cast<uint32_t>(o.items.size());
  o.list_edit = static_cast<uint32_t>(edits.size() - 1);
  return edits.back().get();
}

// The items by value; false when the memory for them is refused.
bool uci_edits::values_held(uci_list_edit &e, const uci_option &o) {
  if (e.values.ready()) return true;
  const auto count = static_cast<uint32_t>(o.items.size());
  work_count(work_reader::uci_delta, count);
  if (!e.values.reset(count)) return false;
  for (uint32_t at = 0; at < count; ++at) {
    if (o.items[at] == kGoneItem || e.values.join(at, item_values(o), in_place)) continue;
    e.values.clear();
    return false;
  }
  return true;
}

void uci_edits::remove_item(uci_list_edit &e, uci_option &o, uint32_t at) {
  work_count(work_reader::uci_delta);
  e.values.leave(at, item_values(o), in_place);
  if (e.ranks.ready()) e.ranks.erase(at);
  o.items[at] = std::string(kGoneItem);
  --e.live;
}

// Outside a batch, or without the memory for the edit, each item is looked
// at; inside one, the items of the value are found through their holders.
bool uci_edits::del_list(uci_section &s, uci_option &o, std::string_view value) {
  uci_list_edit *e = s.batch_ ? list_edit_of(s, o) : nullptr;
  if (!e || !values_held(*e, o)) {
    settle_list(s, o);
    work_count(work_reader::uci_delta, o.items.size());
    const size_t before = o.items.size();
    o.items.erase(std::remove(o.items.begin(), o.items.end(), value), o.items.end());
    return o.items.size() != before;
  }
  const uint32_t live = e->live;
  for (uint32_t at; (at = e->values.first(value, 0, item_values(o))) != kNone;) remove_item(*e, o, at);
  return e->live != live;
}

// Outside a batch the items after it move up; inside one it is marked, and
// found by its rank once an item before it may have been marked.
bool uci_edits::delete_list_item(uci_section &s, uci_option &o, size_t index) {
  uci_list_edit *e = s.batch_ ? list_edit_of(s, o) : nullptr;
  if (e && e->live != o.items.size() && !e->ranks.ready()) {
    const auto count = static_cast<uint32_t>(o.items.size());
    work_count(work_reader::uci_delta, count);
    if (e->ranks.build(count)) {
      for (uint32_t at = 0; at < count; ++at)
        if (o.items[at] == kGoneItem) e->ranks.erase(at);
    } else {
      e = nullptr;
    }
  }
  if (!e) {
    settle_list(s, o);
    if (index >= o.items.size()) return false;
    work_count(work_reader::uci_delta, o.items.size() - index);
    o.items.erase(o.items.begin() + static_cast<long>(index));
    return true;
  }
  if (index >= e->live) return false;
  remove_item(*e, o, e->ranks.ready() ? e->ranks.at(static_cast<uint32_t>(index)) : static_cast<uint32_t>(index));
  return true;
}

// An item appended to a list a batch edits; the edit is settled at once
// when it cannot follow.
void uci_edits::list_grew(uci_section &s, uci_option &o) {
  if (o.list_edit == kNone) return;
  uci_list_edit &e = *s.batch_->lists_[o.list_edit];
  ++e.live;
  if (!e.values.join(static_cast<uint32_t>(o.items.size() - 1), item_values(o), in_place) ||
      (e.ranks.ready() && !e.ranks.append()))
    settle_list(s, o);
}

// The deleted items taken out of the list in one pass.
void uci_edits::settle_list(uci_section &s, uci_option &o) {
  if (o.list_edit == kNone) return;
  const uint32_t live = s.batch_->lists_[o.list_edit]->live;
  o.list_edit = kNone;
  if (live == o.items.size()) return;
  work_count(work_reader::uci_delta, o.items.size());
  o.items.erase(std::remove(o.items.begin(), o.items.end(), kGoneItem), o.items.end());
}

uci_option *uci_section::find_option(std::string_view option_name) { return uci_edits::find_option(*this, option_name); }

const uci_option *uci_section::find_option(std::string_view option_name) const {
  if (option_name.empty()) return nullptr;
  const uint32_t at = index_.first(option_name, uci_edits::count_of(*this), uci_edits::option_names(*this));
  return at == kNone ? nullptr : &options[at];
}

uci_option *uci_section::add_option(std::string_view option_name, uci_option_type type) {
  return uci_edits::add_option(*this, option_name, type);
}

uci_section *uci_package::find_section(std::string_view section_name) {
  return uci_edits::find_section(*this, section_name);
}

uci_edit_batch::uci_edit_batch(uci_package &pkg) : pkg_(pkg), outer_(!pkg.batch_) {
  if (outer_) pkg.batch_ = this;
}

uci_edit_batch::~uci_edit_batch() {
  if (!outer_) return;
  uci_edits::settle(pkg_);
  pkg_.batch_ = nullptr;
}

void uci_edit_batch::take(uci_section &section) { uci_edits::take(*this, section); }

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

namespace {

// The section appended under `name`, or nullptr with the counter as it was.
uci_section *append_section(uci_package &pkg, std::string_view type, std::string name, bool anonymous,
                            unsigned counter) {
  auto section = std::make_unique<uci_section>();
  section->type.assign(type);
  section->name = std::move(name);
  section->anonymous = anonymous;
  uci_section *added = uci_edits::add_section(pkg, std::move(section));
  if (!added) pkg.section_counter = counter;
  return added;
}

}  // namespace

uci_section *uci_package_add_section(uci_package &pkg, std::string_view type,
                                     std::string_view name, bool anonymous) {
  const unsigned counter = pkg.section_counter++;
  // The platform names an anonymous section from the count alone, whoever
  // holds that name already: its files and deltas address sections so.
  std::string named = name.empty() ? uci_anonymous_name(pkg.section_counter, type) : std::string(name);
  return append_section(pkg, type, std::move(named), anonymous || name.empty(), counter);
}

uci_section *uci_package_add_unheld_section(uci_package &pkg, std::string_view type) {
  const unsigned counter = pkg.section_counter++;
  // Ours is sounder: the platform's `add` hands out a name a section (or a
  // staged add) already holds, and the changes made to it next by that name
  // land on the holder. Each name passed over moves the counter for good,
  // so the package's adds together pass over each held name once.
  std::string name = uci_anonymous_name(pkg.section_counter, type);
  while (pkg.find_section(name)) {
    work_count(work_reader::uci_delta);
    name = uci_anonymous_name(++pkg.section_counter, type);
  }
  return append_section(pkg, type, std::move(name), true, counter);
}

void uci_package_delete_section(uci_package &pkg, uci_section *section) {
  if (uci_edits::slot_of(pkg, section) == kNone) return;
  uci_edit_batch batch(pkg);
  uci_edits::remove_section(pkg, *section);
}

bool uci_package_reorder_section(uci_package &pkg, uci_section *section, size_t to, bool *moved) {
  if (uci_edits::slot_of(pkg, section) == kNone) return false;
  uci_edit_batch batch(pkg);
  return uci_edits::reorder_section(pkg, *section, to, moved);
}

bool uci_package_rename_section(uci_package &pkg, uci_section *section, std::string_view name) {
  if (uci_edits::slot_of(pkg, section) == kNone) return false;
  uci_edit_batch batch(pkg);
  uci_edits::rename_section(pkg, *section, name);
  return true;
}

void uci_package_hold_edits(uci_package &pkg) { uci_edits::hold(pkg); }

void uci_package_settle(uci_package &pkg) { uci_edits::release(pkg); }

namespace {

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
  uci_edits::list_grew(section, *o);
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

namespace {

// A list whose items can be looked at.
uci_option *held_list(uci_section &section, std::string_view name) {
  uci_option *o = section.find_option(name);
  return o && o->type == uci_option_type::list && !o->refused ? o : nullptr;
}

}  // namespace

bool uci_section_del_list(uci_section &section, std::string_view name, std::string_view value) {
  uci_option *o = held_list(section, name);
  if (!o) return false;
  return uci_edits::del_list(section, *o, value);
}

bool uci_section_delete_option(uci_section &section, std::string_view name) {
  uci_option *o = section.find_option(name);
  if (!o) return false;
  uci_edits::remove_option(section, *o);
  return true;
}

bool uci_section_delete_list_item(uci_section &section, std::string_view name, size_t index) {
  uci_option *o = held_list(section, name);
  if (!o) return false;
  return uci_edits::delete_list_item(section, *o, index);
}

bool uci_section_rename_option(uci_section &section, std::string_view from, std::string_view to) {
  uci_option *o = section.find_option(from);
  if (!o) return false;
  uci_edits::rename_option(section, *o, to);
  return true;
}

namespace {

bool same_option(const uci_option &a, const uci_option &b) {
  if (a.name != b.name || a.type != b.type || a.refused || b.refused) return false;
  return a.type == uci_option_type::string ? a.value == b.value : a.items == b.items;
}

bool same_section(const uci_section &a, const uci_section &b) {
  if (a.type != b.type || a.anonymous != b.anonymous || (!a.anonymous && a.name != b.name)) return false;
  return std::equal(a.options.begin(), a.options.end(), b.options.begin(), b.options.end(), same_option);
}

}  // namespace

bool uci_package_same_content(const uci_package &a, const uci_package &b) {
  return std::equal(a.sections.begin(), a.sections.end(), b.sections.begin(), b.sections.end(),
                    [](const auto &x, const auto &y) { return same_section(*x, *y); });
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
    uci_edits::set_slot(*section, static_cast<uint32_t>(copy->sections.size()));
    copy->sections.push_back(std::move(section));
  }
  return copy;
}
