// Sections of a package as values (see uci_section_values.h).
#include "core/uci_section_values.h"

#include <algorithm>

#include "core/uci_access.h"
#include "platform/fallible_alloc.h"

namespace {

// False when an option's content was not held, or memory is refused.
bool copy_section(const uci_section &s, size_t position, uci_section_values &out) {
  out.name = s.name;
  out.type = s.type;
  out.anonymous = s.anonymous;
  out.position = position;
  if (!alloc_try_reserve(&out.options, s.options.size())) return false;
  for (const uci_option &o : s.options) {
    if (o.refused) return false;
    uci_option_values v;
    v.name = o.name;
    v.list = o.type == uci_option_type::list;
    if (v.list ? !alloc_try_reserve(&v.values, o.items.size()) : !alloc_try_reserve(&v.values, 1)) return false;
    if (v.list)
      v.values.assign(o.items.begin(), o.items.end());
    else
      v.values.push_back(o.value);
    out.options.push_back(std::move(v));
  }
  return true;
}

// One section made anew (named, or anonymous under the name the store
// gives it), its options in order, then moved to its place.
int stage_section(uci_context &ctx, const char *package, const uci_section_values &s) {
  std::string name = s.name;
  const int made = s.anonymous ? kx_uci_add_section_staged(package, s.type.c_str(), name)
                               : kx_uci_set(package, name.c_str(), nullptr, s.type.c_str());
  if (made != 0) return -1;
  for (const uci_option_values &o : s.options)
    for (const std::string &v : o.values)
      if ((o.list ? kx_uci_add_list(package, name.c_str(), o.name.c_str(), v.c_str())
                  : kx_uci_set(package, name.c_str(), o.name.c_str(), v.c_str())) != 0)
        return -1;
  uci_ptr ptr = uci_make_ptr(package, name, {}, std::to_string(s.position), true);
  if (uci_lookup_ptr(ctx, ptr, false) != UCI_OK || !ptr.s || uci_reorder_section(ctx, ptr) != UCI_OK) return -1;
  return 0;
}

}  // namespace

bool uci_section_values_same(const uci_section_values &a, const uci_section_values &b) {
  return a.anonymous == b.anonymous && (a.anonymous || a.name == b.name) && a.type == b.type &&
         a.position == b.position && a.options == b.options;
}

int kx_uci_sections_read(const char *package, uci_section_pick pick, std::vector<uci_section_values> &out) {
  out.clear();
  if (!package || !kx_uci_valid_name(package)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = uci_find_package(*ctx, package);
  if (!pkg) {
    const uci_status st = uci_load(*ctx, package, &pkg);
    if (st == UCI_ERR_NOTFOUND) return -2;
    if (st != UCI_OK) return -1;
  }
  if (uci_held_from_last_good(*ctx, package)) return -1;
  for (size_t i = 0; i < pkg->sections.size(); ++i) {
    const uci_section &s = *pkg->sections[i];
    if (!pick(s.name, s.type)) continue;
    if (!alloc_grow_for(&out, 1)) return -1;
    out.emplace_back();
    if (!copy_section(s, i, out.back())) return -1;
  }
  return 0;
}

int kx_uci_sections_stage(const char *package, const std::vector<uci_section_values> &current,
                          const std::vector<uci_section_values> &wanted) {
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  for (auto it = current.rbegin(); it != current.rend(); ++it)
    if (kx_uci_delete(package, it->name.c_str(), nullptr) != 0) return -1;
  std::vector<const uci_section_values *> in_place;
  if (!alloc_try_reserve(&in_place, wanted.size())) return -1;
  for (const uci_section_values &s : wanted) in_place.push_back(&s);
  std::stable_sort(in_place.begin(), in_place.end(),
                   [](const uci_section_values *a, const uci_section_values *b) { return a->position < b->position; });
  for (const uci_section_values *s : in_place)
    if (stage_section(*ctx, package, *s) != 0) return -1;
  return 0;
}
