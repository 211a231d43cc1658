// The UCI access layer over the platform store (see uci_access.h).
#include "core/uci_access.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr const char *kModule = "uci_manager";
constexpr const char *kOwnPackage = "kestrelix";
// Limits of the addresses the layer builds.
constexpr size_t kPathShort = 256; // get, delete, exists
constexpr size_t kPathList = 512;  // list add
constexpr size_t kPathSet = 4096;  // set

// The platform's places for packages, their deltas and run-time overrides.
constexpr const char *kConfDir = "/etc/config";
constexpr const char *kDeltaDir = "/tmp/.uci";
constexpr const char *kOverrideDir = "/var/run/uci";

thread_local std::unique_ptr<uci_context> tls_context;

std::unique_ptr<uci_context> make_context() {
  std::unique_ptr<uci_context> ctx(new (std::nothrow) uci_context);
  if (!ctx) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate UCI context");
    return ctx;
  }
  ctx->confdir = env_path(kConfDir);
  ctx->delta_paths = {env_path(kDeltaDir)};
  ctx->overridedir = env_path(kOverrideDir);
  // Every reader of every thread sees a file that stopped loading as its
  // last good load, so no part of the daemon acts on an owner's half-made
  // edit as if every option were at its default.
  ctx->last_good = true;
  return ctx;
}

bool valid(const char *identifier) { return identifier && kx_uci_valid_name(identifier); }

// The loaded package of that name, or a load into the context (which
// answers for a file that stopped loading with its last good load).
uci_status find_package(uci_context &ctx, const char *name, uci_package **out) {
  *out = uci_find_package(ctx, name);
  if (*out) return UCI_OK;
  return uci_load(ctx, name, out);
}

// What a read answers for a package it could not load: -2 when there is
// none, -1 when it is there but has not loaded once in this process (or
// could not be held): the entry asked for may well be in it.
int unloaded(uci_status st) { return st == UCI_ERR_NOTFOUND ? -2 : -1; }

// Whether a failed lookup failed on the package itself: it is there, but
// does not load (an address with a missing package, section or option, or
// a malformed reference, is no such failure).
bool package_unreadable(uci_status st) { return st == UCI_ERR_PARSE || st == UCI_ERR_IO || st == UCI_ERR_MEM; }

// A section of a package, or an option of a section, by exact name.
uci_section *kx_uci_lookup_child(uci_package &pkg, const char *name) { return pkg.find_section(name); }
uci_option *kx_uci_lookup_child(uci_section &section, const char *name) {
  return section.find_option(name);
}

// Length of "%s.%s[.%s]": the layer's paths have fixed limits, and a path
// that would not fit is not looked up at all rather than cut.
size_t path_length(const char *package, const char *section, const char *option) {
  return strlen(package) + 1 + strlen(section) + (option ? 1 + strlen(option) : 0);
}

std::string path_of(const char *package, const char *section, const char *option) {
  std::string path = std::string(package) + "." + section;
  if (option) path += std::string(".") + option;
  return path;
}

// Extended lookup of package.section[.option] (sections as @type[N] too).
uci_status extended_lookup(uci_context &ctx, uci_ptr &ptr, const char *package, const char *section,
                           const char *option, const char *value = nullptr) {
  ptr = uci_make_ptr(package, section, option ? option : "", value ? value : "", value != nullptr);
  return uci_lookup_ptr(ctx, ptr, true);
}

// Value of an option or type of a section (the steps of kx_uci_get), as the
// package holds it: valid until the package changes. An option whose value
// was not held when the package was read is an error (-1), never a value.
int find_value(const char *package, const char *section, const char *option, const std::string **out) {
  if (!valid(package) || !valid(section) || (option && !valid(option))) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  uci_status st = find_package(*ctx, package, &pkg);
  if (st != UCI_OK) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to load package: %s", package);
    return unloaded(st);
  }
  const uci_option *o = nullptr;
  if (uci_section *s = kx_uci_lookup_child(*pkg, section)) {
    if (!option) {
      *out = &s->type;
      return 0;
    }
    o = kx_uci_lookup_child(*s, option);
  } else {
    // No section of that name: an @type[index] reference.
    if (!option || path_length(package, section, option) >= kPathShort) return -2;
    uci_ptr ptr;
    if (extended_lookup(*ctx, ptr, package, section, option) != UCI_OK || !ptr.complete) return -2;
    o = ptr.o;
  }
  if (!o || o->type != uci_option_type::string) return -2;
  if (o->refused) return -1;
  *out = &o->value;
  return 0;
}

void copy_out(const std::string &value, char *out, size_t out_size) {
  size_t n = value.size() < out_size - 1 ? value.size() : out_size - 1;
  memcpy(out, value.data(), n);
  out[n] = '\0';
}

// At most `limit` bytes of the value. False when the memory for a long
// one was refused.
bool copy_text(const std::string &value, size_t limit, std::string &out) {
  const size_t n = value.size() < limit ? value.size() : limit;
  out.clear();
  if (n > KX_UCI_SMALL_TEXT && !alloc_try_reserve(&out, n)) return false;
  out.assign(value, 0, n);
  return true;
}

// The section a walk or visit starts from: exact name, then an @type[N]
// reference. nullptr when it is not there.
uci_section *find_section(uci_context &ctx, uci_package &pkg, const char *package, const char *section) {
  if (uci_section *s = kx_uci_lookup_child(pkg, section)) return s;
  if (path_length(package, section, nullptr) >= kPathShort) return nullptr;
  uci_ptr ptr;
  if (extended_lookup(ctx, ptr, package, section, nullptr) != UCI_OK || !ptr.complete) return nullptr;
  return ptr.s;
}

// The section a walk reads, loading its package: 0, -2 missing, -1 bad
// argument or a package that does not load.
int find_walk_section(const char *package, const char *section, uci_section **out) {
  if (!valid(package) || !valid(section)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_status st = find_package(*ctx, package, &pkg); st != UCI_OK) return unloaded(st);
  *out = find_section(*ctx, *pkg, package, section);
  return *out ? 0 : -2;
}

// The option a walk over its values reads, as the package holds it: valid
// until the package changes. 0, -2 missing, -1 bad argument (a missing one
// logged under the caller's name) or an option whose content was not held.
int find_option_values(const char *caller, const char *package, const char *section, const char *option,
                       const uci_option **out) {
  if (!package || !section || !option) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: NULL parameters", caller);
    return -1;
  }
  if (!valid(option)) return -1;
  uci_section *s = nullptr;
  if (int rc = find_walk_section(package, section, &s); rc != 0) return rc;
  const uci_option *o = kx_uci_lookup_child(*s, option);
  if (!o) return -2;
  if (o->refused) return -1;
  *out = o;
  return 0;
}

// The values joined by "\n" into at most `limit` bytes: list values in order
// while they fit (the first that does not ends the text, so none is skipped
// in the middle; *left_out counts those left out), a plain value cut to
// the limit. False when the memory for a long text was refused.
bool join_values(const uci_option &o, size_t limit, std::string &out, size_t *left_out) {
  *left_out = 0;
  if (o.type == uci_option_type::string) return copy_text(o.value, limit, out);
  out.clear();
  size_t size = 0;
  for (size_t i = 0; i < o.items.size(); ++i) {
    size_t need = size + o.items[i].size() + (i ? 1 : 0);
    if (need > limit) {
      *left_out = o.items.size() - i;
      break;
    }
    size = need;
  }
  if (size > KX_UCI_SMALL_TEXT && !alloc_try_reserve(&out, size)) return false;
  for (size_t i = 0; i < o.items.size() - *left_out; ++i) {
    if (i) out += '\n';
    out += o.items[i];
  }
  return true;
}

int uci_count_cb(const char *, void *) { return 0; }

uint32_t crc_update(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

bool skipped(const std::string &name, const char *const *skip, size_t count) {
  for (size_t i = 0; skip && i < count; ++i)
    if (skip[i] && name == skip[i]) return true;
  return false;
}

// What an option whose content was not held adds: no content could give it.
constexpr std::string_view kUnheldMark{"\0", 1};

uint32_t crc_options(uint32_t crc, const uci_section &s, const char *const *skip, size_t count,
                     const char *also_skip = nullptr) {
  for (const auto &o : s.options) {
    if (skipped(o.name, skip, count) || (also_skip && o.name == also_skip)) continue;
    crc = crc_update(crc, o.name);
    if (o.refused)
      crc = crc_update(crc, kUnheldMark);
    else if (o.type == uci_option_type::string)
      crc = crc_update(crc, o.value);
    else
      for (const auto &item : o.items) crc = crc_update(crc, item);
  }
  return crc;
}

// Reads kestrelix.<section>.<option> as a number; true when it is one.
enum class int_read { unset, not_number, ok };
int_read read_int(const char *section, const char *option, std::string &text, long &value) {
  if (kx_uci_get(kOwnPackage, section, option, text) != 0 || text.empty()) return int_read::unset;
  errno = 0;
  char *end = nullptr;
  value = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return int_read::not_number;
  if (errno == ERANGE) value = value < 0 ? LONG_MIN : LONG_MAX; // out of every int range
  return int_read::ok;
}

bool in_int_range(long v) { return v >= INT_MIN && v <= INT_MAX; }

// A-Z a-z 0-9 _ - @ [ ]: every lookup checks its names, so by table.
constexpr auto kIdentifierBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '_' || c == '-' || c == '@' || c == '[' || c == ']';
  return table;
}();
bool identifier_byte(unsigned char c) { return kIdentifierBytes[c]; }

}  // namespace

int kx_uci_valid_name(const char *identifier) {
  if (!identifier) return 0;
  size_t len = strnlen(identifier, KX_UCI_NAME_MAX + 1);
  if (len == 0 || len > KX_UCI_NAME_MAX) return 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(identifier[i]);
    if (identifier_byte(c)) continue;
    // The identifier goes into the log line: show control bytes as '?'.
    std::string shown(identifier, len);
    for (char &ch : shown)
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid character '%c' in UCI identifier: %s",
               (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c), shown.c_str());
    return 0;
  }
  return 1;
}

uci_context *kx_uci_get_context() {
  // A context belongs to one machine root: packages loaded under another
  // (a test's earlier tree) must not answer for this one.
  if (!tls_context || tls_context->confdir != env_path(kConfDir)) tls_context = make_context();
  return tls_context.get();
}

void kx_uci_free_context() { tls_context.reset(); }

int kx_uci_get(const char *package, const char *section, const char *option, char *out,
               size_t out_size) {
  if (!package || !section || !out) {
    logger_log(LOG_LEVEL_ERR, kModule, "kx_uci_get: NULL parameters");
    return -1;
  }
  if (out_size == 0) return -1;
  const std::string *value = nullptr;
  int rc = find_value(package, section, option, &value);
  if (rc != 0) return rc;
  copy_out(*value, out, out_size);
  return 0;
}

int kx_uci_get(const char *package, const char *section, const char *option, std::string &out, size_t limit) {
  if (!package || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "kx_uci_get: NULL parameters");
    return -1;
  }
  const std::string *value = nullptr;
  int rc = find_value(package, section, option, &value);
  if (rc != 0) return rc;
  return copy_text(*value, limit, out) ? 0 : -1;
}

int kx_uci_get_bool(const char *package, const char *section, const char *option, int def) {
  std::string value;
  if (kx_uci_get(package, section, option, value) != 0) return def;
  return value == "1" ? 1 : 0;
}

namespace {

// The option's values, a plain value as the one; false when the memory for
// them was refused.
bool copy_values(const uci_option &o, std::vector<std::string> &values) {
  if (o.type == uci_option_type::string) {
    if (!alloc_try_reserve(&values, 1)) return false;
    values.emplace_back();
    return copy_text(o.value, o.value.size(), values.back());
  }
  if (!alloc_try_reserve(&values, o.items.size())) return false;
  values.assign(o.items.begin(), o.items.end());
  return true;
}

}  // namespace

int visit_uci_option_values(const char *package, const char *section, const char *option,
                            kx_uci_value_cb cb, void *user) {
  const uci_option *o = nullptr;
  int rc = find_option_values("visit_uci_option_values", package, section, option, &o);
  if (rc != 0) return rc;
  // The callback may change the package: walk a copy of the values.
  const int single = o->type == uci_option_type::string ? 1 : 0;
  std::vector<std::string> values;
  if (!copy_values(*o, values)) return -1;
  int count = 0;
  for (const auto &value : values) {
    if (cb && cb(value.c_str(), single, user) != 0) return -1;
    ++count;
  }
  return count;
}

int kx_uci_get_list(const char *package, const char *section, const char *option, char *out,
                    size_t out_size) {
  if (!out || out_size == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "kx_uci_get_list: NULL output");
    return -1;
  }
  out[0] = '\0';
  std::string text;
  size_t left_out = 0;
  int rc = kx_uci_get_list(package, section, option, text, out_size - 1, &left_out);
  if (rc < 0) return rc;
  copy_out(text, out, out_size);
  if (left_out)
    logger_log(LOG_LEVEL_WARN, kModule, "List %s.%s.%s does not fit in %zu bytes: %zu value(s) left out",
               package, section, option, out_size, left_out);
  return 0;
}

int kx_uci_get_list(const char *package, const char *section, const char *option, std::string &out, size_t limit,
                    size_t *left_out) {
  size_t dropped = 0;
  out.clear();
  if (left_out) *left_out = 0;
  const uci_option *o = nullptr;
  int rc = find_option_values("kx_uci_get_list", package, section, option, &o);
  if (rc != 0) return rc;
  if (!join_values(*o, limit, out, &dropped)) return -1;
  if (left_out) *left_out = dropped;
  return 0;
}

int kx_uci_get_list(const char *package, const char *section, const char *option,
                    std::vector<std::string> &values) {
  values.clear();
  const uci_option *o = nullptr;
  int rc = find_option_values("kx_uci_get_list", package, section, option, &o);
  if (rc != 0) return rc;
  return copy_values(*o, values) ? 0 : -1;
}

int kx_uci_section_unheld_option(const char *package, const char *section, std::string &option, bool *is_list) {
  option.clear();
  uci_section *s = nullptr;
  if (int rc = find_walk_section(package, section, &s); rc != 0) return rc;
  const uci_option *o = uci_section_first_refused(*s);
  if (!o) return 0;
  option = o->name;
  if (is_list) *is_list = o->type == uci_option_type::list;
  return 1;
}

int kx_uci_set(const char *package, const char *section, const char *option, const char *value) {
  if (!package || !section || !value) {
    logger_log(LOG_LEVEL_ERR, kModule, "kx_uci_set: NULL parameters");
    return -1;
  }
  if (!valid(package) || !valid(section) || (option && !valid(option))) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  // The path names what is set; the value of an option is handed over as it
  // is and the store's writer quotes it, so it stays one value.
  std::string path = option ? path_of(package, section, option) : path_of(package, section, nullptr) + "=" + value;
  if (path.size() >= kPathSet) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse UCI path: %s", path.substr(0, 200).c_str());
    return -1;
  }
  uci_ptr ptr;
  if (extended_lookup(*ctx, ptr, package, section, option, value) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse UCI path: %s", path.c_str());
    return -1;
  }
  if (uci_set(*ctx, ptr) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set UCI value: %s",
               option ? path.c_str() : path_of(package, section, nullptr).c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Set: %s.%s%s%s", package, section, option ? "." : "",
             option ? option : "");
  return 0;
}

int kx_uci_delete(const char *package, const char *section, const char *option) {
  if (!package || !section) {
    logger_log(LOG_LEVEL_ERR, kModule, "kx_uci_delete: NULL parameters");
    return -1;
  }
  if (!valid(package) || !valid(section) || (option && !valid(option))) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  std::string path = path_of(package, section, option);
  if (path.size() >= kPathShort) return 0;
  uci_ptr ptr;
  uci_status st = extended_lookup(*ctx, ptr, package, section, option);
  if (package_unreadable(st)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete: %s", path.c_str());
    return -1;
  }
  if (st != UCI_OK) return 0;  // already gone
  st = uci_delete(*ctx, ptr);
  if (st != UCI_OK && st != UCI_ERR_NOTFOUND) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete: %s", path.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted: %s", path.c_str());
  return 0;
}

namespace {

// One list item staged by `stage` (adding or removing it), logged with the
// caller's texts.
template <typename Stage>
int stage_list_item(const char *caller, const char *package, const char *section, const char *option,
                    const char *value, Stage stage, const char *failure, const char *done) {
  if (!package || !section || !option || !value) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: NULL parameters", caller);
    return -1;
  }
  if (!valid(package) || !valid(section) || !valid(option)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  std::string path = path_of(package, section, option);
  uci_ptr ptr;
  if (path.size() >= kPathList || extended_lookup(*ctx, ptr, package, section, option, value) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse UCI path: %s", path.c_str());
    return -1;
  }
  if (stage(*ctx, ptr) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: %s", failure, path.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: %s.%s.%s", done, package, section, option);
  return 0;
}

}  // namespace

int kx_uci_add_list(const char *package, const char *section, const char *option, const char *value) {
  return stage_list_item(
      "kx_uci_add_list", package, section, option, value,
      [](uci_context &ctx, uci_ptr &ptr) { return uci_add_list(ctx, ptr); }, "Failed to add list item",
      "Added to list");
}

int kx_uci_del_list(const char *package, const char *section, const char *option, const char *value) {
  return stage_list_item(
      "kx_uci_del_list", package, section, option, value,
      [](uci_context &ctx, uci_ptr &ptr) { return uci_del_list(ctx, ptr); }, "Failed to remove list item",
      "Removed from list");
}

namespace {

// One staged change on the option; the address is looked up afresh, as the
// change before it may have turned a plain option into a list.
uci_status stage_list_step(uci_context &ctx, const char *package, const char *section, const char *option,
                           uci_status (*step)(uci_context &, uci_ptr &), const std::string &value) {
  uci_ptr ptr;
  uci_status st = extended_lookup(ctx, ptr, package, section, option, value.c_str());
  return st == UCI_OK ? step(ctx, ptr) : st;
}

}  // namespace

int kx_uci_set_list(const char *package, const char *section, const char *option,
                    const std::vector<std::string> &values) {
  if (!valid(package) || !valid(section) || !valid(option)) return -1;
  for (const std::string &v : values)
    if (v.empty()) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  const std::string path = path_of(package, section, option);
  uci_ptr ptr;
  if (path.size() >= kPathList || extended_lookup(*ctx, ptr, package, section, option) != UCI_OK || !ptr.s) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse UCI path: %s", path.c_str());
    return -1;
  }
  if (values.empty()) return ptr.o ? kx_uci_delete(package, section, option) : 0;
  if (ptr.o && ptr.o->type == uci_option_type::list && ptr.o->items == values) return 0;
  uci_status st = UCI_OK;
  size_t next = 0;
  if (ptr.o) {
    // Setting the first value turns the option into a plain one in place;
    // adding items to it turns it back into a list in the same place. A
    // single value gets a second copy that is then removed by index, so it
    // stays a list of one.
    st = stage_list_step(*ctx, package, section, option, uci_set, values[0]);
    next = 1;
    if (st == UCI_OK && values.size() == 1) {
      st = stage_list_step(*ctx, package, section, option, uci_add_list, values[0]);
      if (st == UCI_OK) st = stage_list_step(*ctx, package, section, option, uci_delete, "1");
    }
  }
  for (; st == UCI_OK && next < values.size(); ++next)
    st = stage_list_step(*ctx, package, section, option, uci_add_list, values[next]);
  if (st != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set list: %s", path.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Set list: %s", path.c_str());
  return 0;
}

namespace {

std::atomic<uint64_t> own_package_commits{0};

void note_commit(const char *package) {
  if (strcmp(package, kOwnPackage) == 0) own_package_commits.fetch_add(1);
}

}  // namespace

uint64_t kx_uci_own_package_commits() { return own_package_commits.load(); }

namespace {

enum class commit_outcome { committed, refused, failed };

// "/etc/config/<package> is missing" or "... is empty", for the own
// package with the word that gives the defaults.
std::string absent_reason(const char *package, uci_hold_cause cause) {
  std::string reason = std::string(kConfDir) + "/" + package;
  reason += cause == uci_hold_cause::missing ? " is missing" : " is empty";
  if (strcmp(package, kOwnPackage) == 0) reason += "; run `kestrelix restore_to_default` for the defaults";
  return reason;
}

// Why a held package does not load: the parse error, or its file missing
// or empty.
std::string held_reason(const char *package, const uci_held_package &held) {
  return held.cause == uci_hold_cause::unloadable ? uci_held_reason(held) : absent_reason(package, held.cause);
}

// Writes the thread's changes of the package to its file. The store refuses
// a package whose file does not load (at the load or now), whose reason is
// logged here: the owner's file would be replaced by an old copy of it, or
// made again. A failure is the caller's to name.
commit_outcome commit_package(uci_context &ctx, uci_package *pkg, const char *package) {
  if (!uci_held_from_last_good(ctx, package)) note_commit(package);
  if (uci_commit(ctx, &pkg, false) == UCI_OK) return commit_outcome::committed;
  const uci_held_package *held = uci_held_from_last_good(ctx, package);
  if (!held) return commit_outcome::failed;
  logger_log(LOG_LEVEL_ERR, kModule, "Refusing to commit package %s: its file does not load (%s)", package,
             held_reason(package, *held).c_str());
  return commit_outcome::refused;
}

// Stages an anonymous section; the package it went into, or nullptr.
uci_package *stage_anonymous_section(const char *package, const char *type, uci_section **section) {
  if (!valid(package) || !valid(type)) return nullptr;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return nullptr;
  uci_package *pkg = nullptr;
  if (find_package(*ctx, package, &pkg) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load package: %s", package);
    return nullptr;
  }
  if (uci_add_section(*ctx, pkg, type, section) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to add section type %s to %s", type, package);
    return nullptr;
  }
  return pkg;
}

}  // namespace

int kx_uci_add_section_staged(const char *package, const char *type, std::string &name) {
  uci_section *section = nullptr;
  if (!stage_anonymous_section(package, type, &section) || !section) return -1;
  name = section->name;
  return 0;
}

int kx_uci_add_section(const char *package, const char *type) {
  uci_package *pkg = stage_anonymous_section(package, type, nullptr);
  if (!pkg) return -1;
  if (commit_outcome done = commit_package(*kx_uci_get_context(), pkg, package); done != commit_outcome::committed) {
    if (done == commit_outcome::failed)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit after adding section type %s to %s", type, package);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added section type %s to %s", type, package);
  return 0;
}

int kx_uci_commit(const char *package) {
  if (!valid(package)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (find_package(*ctx, package, &pkg) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load package for commit: %s", package);
    return -1;
  }
  if (commit_outcome done = commit_package(*ctx, pkg, package); done != commit_outcome::committed) {
    if (done == commit_outcome::failed)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit package: %s (%s)", package, uci_error_text(*ctx).c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Committed changes to package: %s", package);
  return 0;
}

int kx_uci_discard(const char *package) {
  if (!valid(package)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  if (uci_package *pkg = uci_find_package(*ctx, package)) {
    uci_unload(*ctx, pkg);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Discarded staged changes for package: %s", package);
  }
  return 0;
}

int kx_uci_revert(const char *package) {
  if (!valid(package)) return -1;
  // The daemon never saves its changes to the delta dir: what a delta file
  // there holds, the owner staged (`uci set`), and it stays for the owner
  // to commit or revert.
  if (tls_context) {
    if (uci_package *pkg = uci_find_package(*tls_context, package)) {
      uci_unload(*tls_context, pkg);
      logger_log(LOG_LEVEL_INFO, kModule, "Reverted pending changes for package: %s", package);
    }
  }
  return 0;
}

int kx_uci_exists(const char *package, const char *section, const char *option) {
  if (!section || !valid(package) || !valid(section) || (option && !valid(option))) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  if (path_length(package, section, option) >= kPathShort) return 0;
  uci_ptr ptr;
  const uci_status st = extended_lookup(*ctx, ptr, package, section, option);
  if (st != UCI_OK) return package_unreadable(st) ? -1 : 0;
  return ptr.complete ? 1 : 0;
}

int kx_uci_foreach_section(const char *package, const char *type, kx_uci_section_cb cb, void *user) {
  if (!valid(package) || !valid(type)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_status st = find_package(*ctx, package, &pkg); st != UCI_OK) return unloaded(st);
  if (!cb) cb = uci_count_cb;
  // Names first: the callback may change the package.
  std::vector<std::string> names;
  for (const auto &s : pkg->sections) {
    if (s->type != type) continue;
    if (!alloc_grow_for(&names, 1)) return -1;
    names.push_back(s->name);
  }
  int count = 0;
  for (const auto &name : names) {
    if (cb(name.c_str(), user) != 0) break;
    ++count;
  }
  return count;
}

int kx_uci_foreach_section_prefix(const char *package, const char *type_prefix,
                                  kx_uci_section_type_cb cb, void *user) {
  if (!valid(package) || !type_prefix || (*type_prefix && !valid(type_prefix))) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_status st = find_package(*ctx, package, &pkg); st != UCI_OK) return unloaded(st);
  std::vector<std::pair<std::string, std::string>> found;
  size_t plen = strlen(type_prefix);
  for (const auto &s : pkg->sections) {
    if (s->type.compare(0, plen, type_prefix) != 0) continue;
    if (!alloc_grow_for(&found, 1)) return -1;
    found.emplace_back(s->name, s->type);
  }
  int count = 0;
  for (const auto &[name, type] : found) {
    if (cb && cb(name.c_str(), type.c_str(), user) != 0) break;
    ++count;
  }
  return count;
}

int kx_uci_get_section_type(const char *package, const char *section, char *out, size_t out_size) {
  if (!out || out_size == 0 || !valid(package) || !valid(section)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_status st = find_package(*ctx, package, &pkg); st != UCI_OK) return unloaded(st);
  uci_section *s = kx_uci_lookup_child(*pkg, section);
  if (!s) return -2;
  copy_out(s->type, out, out_size);
  return 0;
}

int kx_uci_find_section_by_option(const char *package, const char *option, const char *value, char *out,
                                  size_t out_size) {
  if (!out || out_size == 0 || !value || !valid(package) || !valid(option)) return -1;
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_status st = find_package(*ctx, package, &pkg); st != UCI_OK) return unloaded(st);
  for (const auto &s : pkg->sections) {
    const uci_option *o = s->find_option(option);
    if (o && o->type == uci_option_type::string && !o->refused && o->value == value) {
      copy_out(s->name, out, out_size);
      return 0;
    }
  }
  return -2;
}

int kx_uci_section_enabled(const char *package, const char *section) {
  std::string value;
  int rc = kx_uci_get(package, section, "enabled", value);
  if (rc == -2) return 0;
  if (rc != 0) return -1;
  for (const char *on : {"1", "on", "true", "yes", "enabled"})
    if (strcasecmp(value.c_str(), on) == 0) return 1;
  for (const char *off : {"0", "off", "false", "no", "disabled"})
    if (strcasecmp(value.c_str(), off) == 0) return 0;
  return -1;
}

int kx_uci_get_int(const char *section, const char *option, int def, int min, int max) {
  std::string text;
  long v = 0;
  if (read_int(section, option, text, v) != int_read::ok || !in_int_range(v)) return def;
  if (min != max && (v < min || v > max)) return def;
  return static_cast<int>(v);
}

int kx_uci_get_int_logged(const char *section, const char *option, int def, int min, int max,
                          const char *module) {
  std::string text;
  long v = 0;
  switch (read_int(section, option, text, v)) {
    case int_read::unset:
      return def;
    case int_read::not_number:
      logger_log(LOG_LEVEL_WARN, module, "%s=%s not a number, using default %d", option, text.c_str(), def);
      return def;
    case int_read::ok:
      break;
  }
  if (v < min || v > max) {
    logger_log(LOG_LEVEL_WARN, module, "%s=%ld out of range [%d..%d], using default %d", option, v, min, max,
               def);
    return def;
  }
  return static_cast<int>(v);
}

uint32_t kx_uci_section_crc_ctx(uci_context *ctx, uci_package *pkg, const char *section,
                                const char *const *skip, size_t skip_count) {
  if (!ctx || !pkg || !section) return 0;
  uci_section *s = kx_uci_lookup_child(*pkg, section);
  if (!s) return 0;
  return crc_options(static_cast<uint32_t>(crc32(0, nullptr, 0)), *s, skip, skip_count);
}

uci_settings_crcs::uci_settings_crcs() : ctx_(make_context()) {
  if (ctx_ && uci_load(*ctx_, kOwnPackage, &pkg_) != UCI_OK) pkg_ = nullptr;
}

uint32_t uci_settings_crcs::of(const char *section, const char *const *skip, size_t skip_count) const {
  return kx_uci_section_crc_ctx(ctx_.get(), pkg_, section, skip, skip_count);
}

uint32_t kx_uci_settings_crc_except(const char *section, const char *const *skip, size_t skip_count) {
  return uci_settings_crcs().of(section, skip, skip_count);
}

uint32_t kx_uci_settings_crc(const char *section) { return kx_uci_settings_crc_except(section, nullptr, 0); }

uint32_t kx_uci_sections_crc() {
  auto ctx = make_context();
  if (!ctx) return 0;
  uci_package *pkg = nullptr;
  if (uci_load(*ctx, kOwnPackage, &pkg) != UCI_OK) return 0;
  uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  for (const auto &s : pkg->sections) {
    if (s->type != "section") continue;
    const uci_option *enabled = s->find_option("enabled");
    if (enabled && enabled->type == uci_option_type::string && enabled->value != "1") continue;
    crc = crc_update(crc, s->name);
    crc = crc_options(crc, *s, nullptr, 0, "enabled");
  }
  return crc;
}

namespace {

// A package file gone or holding no section: -1, its reason named.
int package_without_sections(const char *package, uci_hold_cause cause, std::string *error) {
  if (error) *error = absent_reason(package, cause);
  return -1;
}

}  // namespace

int kx_uci_package_loads(const char *package, std::string *error, bool sections_needed) {
  if (!valid(package)) return -1;
  auto ctx = make_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  const uci_status st = uci_load(*ctx, package, &pkg);
  if (st == UCI_ERR_NOTFOUND)
    return sections_needed ? package_without_sections(package, uci_hold_cause::missing, error) : -2;
  if (st != UCI_OK) {
    if (error) *error = uci_error_text(*ctx);
    return -1;
  }
  const uci_held_package *held = uci_held_from_last_good(*ctx, package);
  if (!held)
    return sections_needed && pkg->sections.empty()
               ? package_without_sections(package, uci_hold_cause::empty, error)
               : 0;
  if (error) *error = held_reason(package, *held);
  return -1;
}

int network_delete_sections_of_type(const char *type) {
  if (!type || !*type) return -1;
  struct collected {
    std::vector<std::string> names;
  } found;
  int count = kx_uci_foreach_section(
      "network", type,
      [](const char *name, void *user) {
        auto *c = static_cast<collected *>(user);
        if (c->names.size() >= static_cast<size_t>(KX_UCI_DELETE_TYPE_MAX)) return 1;
        c->names.emplace_back(name); // whole names: a cut one would name another section
        return 0;
      },
      &found);
  if (count < 0) return count;
  for (auto it = found.names.rbegin(); it != found.names.rend(); ++it)
    kx_uci_delete("network", it->c_str(), nullptr);
  logger_log(LOG_LEVEL_INFO, kModule, "Deleted %d sections of type '%s' from %s", count, type, "network");
  return count;
}

int init_script_run(const char *script, const char *action) {
  if (!script || !action) return -1;
  struct stat st;
  if (stat(script, &st) != 0 || !S_ISREG(st.st_mode) || access(script, X_OK) != 0) return -1;
  // Both words are quoted: a path or action never changes what runs.
  std::string command = shell_quote(script) + " " + shell_quote(action);
  if (command.size() > KX_INIT_SCRIPT_COMMAND_MAX) return -1;
  return bash_executor_run_timeout(command.c_str(), KX_INIT_SCRIPT_TIMEOUT, nullptr, 0);
}

int init_script_is_enabled(const char *script) {
  int rc = init_script_run(script, "enabled");
  if (rc == 0) return 1;
  if (rc == 1) return 0;
  return -1;
}

int kx_uci_read_muted_modules(std::vector<std::string> &names) {
  auto ctx = make_context();
  if (!ctx) return -1;
  uci_package *pkg = nullptr;
  if (uci_load(*ctx, kOwnPackage, &pkg) != UCI_OK) return -1;
  names.clear();
  uci_section *settings = pkg->find_section("settings");
  if (!settings) return 0;
  for (const auto &o : settings->options) {
    if (names.size() >= LOGGER_MUTE_MAX) break;
    if (o.type != uci_option_type::string || o.value != "0" || o.name.compare(0, 4, "log_") != 0) continue;
    names.push_back(o.name.substr(4, LOGGER_MUTE_NAME_MAX));
  }
  return 0;
}
