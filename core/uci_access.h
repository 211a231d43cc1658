// The daemon's access to UCI packages: one store context per thread (packages
// stay loaded with the thread's staged changes until discarded, reverted or
// the context is freed), fresh contexts for change-detection checksums,
// identifier checks, and the init-script helpers kept in step with UCI
// enable options. Results: 0 success, -1 failure (bad argument, store
// error), -2 not found.
//
// A package file that is there but does not load (an owner's half-made
// edit), or went missing or empty after a load that held sections, is read,
// in every context of every thread, as its last good load in this process:
// that parse with the delta files as they stand now. Such a package is
// never committed (the commit is refused and logged), nor is one whose
// file stops loading so between its load and the commit: the file is not
// made again and the owner's staged changes stay. A file that has not
// loaded once yet answers -1 ("does not load") to every read, never the
// "absent" of -2 or of kx_uci_exists' 0. Only kx_uci_package_loads tells
// the file as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uci_context.h"

constexpr size_t KX_UCI_NAME_MAX = 128;          // identifier length
constexpr size_t KX_UCI_SECTION_NAME_OUT = 128;  // kx_uci_find_section_by_option's out
constexpr int KX_UCI_DELETE_TYPE_MAX = 64;       // network_delete_sections_of_type per call
constexpr size_t KX_INIT_SCRIPT_COMMAND_MAX = 4127;
constexpr int KX_INIT_SCRIPT_TIMEOUT = 10;       // seconds
// A value or joined list of up to this many bytes is copied as any small
// text is; a longer one only with memory the allocator grants (the package
// itself is read the same way, see uci_parser.h).
constexpr size_t KX_UCI_SMALL_TEXT = 131072;

// 1 when the identifier is 1..128 characters of A-Z a-z 0-9 _ - @ [ ], else 0
// (a bad character is logged).
int kx_uci_valid_name(const char *identifier);

// The calling thread's context, created on first use; nullptr on failure.
uci_context *kx_uci_get_context();
// Frees the calling thread's context with its packages and staged changes.
void kx_uci_free_context();

// Option value (or, with option nullptr, the type of a named section) copied
// into out, cut to out_size - 1. 0 / -2 missing or a list / -1 (also for an
// option whose value memory was refused for when the package was read).
int kx_uci_get(const char *package, const char *section, const char *option, char *out,
               size_t out_size);
// The same cut to `limit` bytes (none by default); -1 also when the memory
// for a long value is refused now.
int kx_uci_get(const char *package, const char *section, const char *option, std::string &out,
               size_t limit = SIZE_MAX);
// 1 for exactly "1", 0 for another value, `def` when it cannot be read.
int kx_uci_get_bool(const char *package, const char *section, const char *option, int def);
// List values (or a plain value) joined by "\n". Values are appended in order
// while they fit; the first that does not fit ends the text and the values
// left out are reported at WARN. 0 / -2 / -1.
int kx_uci_get_list(const char *package, const char *section, const char *option, char *out,
                    size_t out_size);
// The same joined text cut to `limit` bytes, without a warning: *left_out
// (when given) gets the number of list values left out. -1 also when the
// memory for the text is refused.
int kx_uci_get_list(const char *package, const char *section, const char *option, std::string &out, size_t limit,
                    size_t *left_out = nullptr);
// Every value, without a length limit; -1 also when the memory for them is
// refused. A list option whose items memory was refused for when the
// package was read is -1 in every reader, never a shorter list.
int kx_uci_get_list(const char *package, const char *section, const char *option,
                    std::vector<std::string> &values);
// The first option of the section, in file order, whose value or items
// memory was refused for when the package was read: 1 with its name (and
// whether it is a list), 0 when every option is held, -2 / -1.
int kx_uci_section_unheld_option(const char *package, const char *section, std::string &option,
                                 bool *is_list = nullptr);

using kx_uci_value_cb = int (*)(const char *value, int is_plain, void *user);
// Calls cb once for a plain option (is_plain 1) or per list value in order
// (is_plain 0). Number of values visited; -2 not found; -1 error or a
// callback that returned non-zero.
int visit_uci_option_values(const char *package, const char *section, const char *option,
                            kx_uci_value_cb cb, void *user);

// Staged in the thread's context until kx_uci_commit. With option nullptr,
// `value` is the type of a section named `section` (created or retyped).
int kx_uci_set(const char *package, const char *section, const char *option, const char *value);
// Stages deleting the option or the section; a missing target is success,
// a package that does not load (-1) is not.
int kx_uci_delete(const char *package, const char *section, const char *option);
int kx_uci_add_list(const char *package, const char *section, const char *option, const char *value);
// Stages the list option holding exactly `values` (non-empty items) where the
// option stands, so the file written back keeps its place: a plain or list
// option keeps its position, a missing one is appended, no values delete it.
// Nothing is staged when the list already holds them. 0 or -1.
int kx_uci_set_list(const char *package, const char *section, const char *option,
                    const std::vector<std::string> &values);
// Stages removing every item equal to value from a list option.
int kx_uci_del_list(const char *package, const char *section, const char *option, const char *value);
// Adds an anonymous section and commits the package at once.
int kx_uci_add_section(const char *package, const char *type);
// Stages an anonymous section (committed with the package's other changes)
// and gives its generated name, so options can be set on it: 0 or -1.
int kx_uci_add_section_staged(const char *package, const char *type, std::string &name);
int kx_uci_commit(const char *package);
// How many commits of the daemon's own package (kestrelix) this process has
// made (attempted ones included): a caller that watches the configuration
// for the owner's edits can tell whether it changed the file itself.
uint64_t kx_uci_own_package_commits();
// Unloads the package, dropping the thread's staged changes of it.
int kx_uci_discard(const char *package);
// As kx_uci_discard (logged at INFO). The package's delta file, which
// only the owner writes, stays.
int kx_uci_revert(const char *package);
// 1 exists, 0 does not, -1 bad argument or a package that does not load.
int kx_uci_exists(const char *package, const char *section, const char *option);

using kx_uci_section_cb = int (*)(const char *name, void *user);
using kx_uci_section_type_cb = int (*)(const char *name, const char *type, void *user);
// Sections of exactly that type in order, until cb returns non-zero; the
// number for which it returned 0 (all matching with cb nullptr). -2 no such
// package / -1 (also a package that does not load).
int kx_uci_foreach_section(const char *package, const char *type, kx_uci_section_cb cb, void *user);
int kx_uci_foreach_section_prefix(const char *package, const char *type_prefix,
                                  kx_uci_section_type_cb cb, void *user);
int kx_uci_get_section_type(const char *package, const char *section, char *out, size_t out_size);
// First section (any type, file order) whose plain option equals value.
int kx_uci_find_section_by_option(const char *package, const char *option, const char *value,
                                  char *out, size_t out_size = KX_UCI_SECTION_NAME_OUT);
// Option "enabled": 1 / 0 for the usual words (any case), 0 when missing,
// -1 for another value or a read error.
int kx_uci_section_enabled(const char *package, const char *section);
// kestrelix.<section>.<option> as a decimal within min..max (min == max: any
// number), else def.
int kx_uci_get_int(const char *section, const char *option, int def, int min, int max);
int kx_uci_get_int_logged(const char *section, const char *option, int def, int min, int max,
                          const char *module);

// CRC-32 (zlib) of a section's option names and values in order, skipping
// the named options; 0 when the section is missing.
uint32_t kx_uci_section_crc_ctx(uci_context *ctx, uci_package *pkg, const char *section,
                                const char *const *skip, size_t skip_count);
// Of the committed package, read afresh on every call.
uint32_t kx_uci_settings_crc_except(const char *section, const char *const *skip, size_t skip_count);
uint32_t kx_uci_settings_crc(const char *section);
// The same CRCs of many sections from one read of the committed package (a
// read copies the whole package: a large configuration would pay it once
// per section).
class uci_settings_crcs {
 public:
  uci_settings_crcs();
  uint32_t of(const char *section, const char *const *skip = nullptr, size_t skip_count = 0) const;

 private:
  std::unique_ptr<uci_context> ctx_;
  uci_package *pkg_ = nullptr;
};
// Over the enabled routing sections of kestrelix; fresh context; 0 on failure.
uint32_t kx_uci_sections_crc();
// Whether the package loads as its file (with the saved deltas) stands now,
// read in a fresh context: 0 it loads, -2 there is no such package (nor was
// there one with sections in this process), -1 it is there but does not
// load, or it went missing or empty after a load with sections (`error`,
// when given, gets the reason: a parse error with its line and byte, memory
// the store could not have, or "/etc/config/<package> is missing" or "...
// is empty", for the own package with the word that gives the defaults).
// With `sections_needed`, a file that is missing or holds no section gives
// -1 with that reason too, also when no load of it held sections before.
int kx_uci_package_loads(const char *package, std::string *error = nullptr, bool sections_needed = false);

// Stages deleting up to 64 sections of the type in package network.
int network_delete_sections_of_type(const char *type);

// Runs "<script> <action>" (each word shell-quoted) with a 10 s time-out when
// the script is executable: its exit status, or -1.
int init_script_run(const char *script, const char *action);
// 1 enabled (exit 0), 0 disabled (exit 1), -1 otherwise.
int init_script_is_enabled(const char *script);

// The muted modules of the logger: names after "log_" of the plain options
// of kestrelix.settings whose value is exactly "0" (cut to 47 characters, at
// most 64), read in a fresh context. 0, or -1 when the package cannot be
// loaded (names untouched then).
int kx_uci_read_muted_modules(std::vector<std::string> &names);
