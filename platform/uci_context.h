// A UCI context: where packages live, the packages loaded into it with their
// staged changes, address lookup (including @type[N] references), the
// changing operations, saving changes to the delta directory, commit under
// the platform's file locks with atomic replacement, revert and unload. It
// behaves like the platform's configuration library so files, delta files
// and locks interoperate with the platform's own tools; a context may also
// answer for a file that stopped loading with its last good load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uci_model.h"
#include "platform/uci_parser.h"

// Why a package of a context was loaded from the last parse of its file
// that succeeded: the file as it stands now does not load, or it is gone, or
// it holds no section although that parse held some.
enum class uci_hold_cause { unloadable, missing, empty };

// Such a package: the cause, and the failure a load or commit of the file
// meets (UCI_ERR_NOTFOUND for a file missing or empty).
struct uci_held_package {
  std::string package;
  uci_hold_cause cause = uci_hold_cause::unloadable;
  uci_status status = UCI_OK;
  uci_parse_error parse_error;
};
// "Parse error (...) at line N, byte M", "the file is missing" or "the file
// is empty" (or the failure's own text).
std::string uci_held_reason(const uci_held_package &hold);

struct uci_context {
  std::string confdir = "/etc/config";
  // A package file here is loaded instead of confdir's, and committed here.
  std::string overridedir = "/var/run/uci";
  // Delta dirs in the order they are read; the last one is the save dir.
  std::vector<std::string> delta_paths{"/tmp/.uci"};
  bool strict = true;
  // A package file that is there but cannot be read or parsed loads as the
  // last parse of it that succeeded in this process (strict mode only),
  // with the delta files as they stand now; so does one that went missing,
  // or holds no section, after a parse that held some. Such a package is
  // held (see `held`) and is never committed or saved: that would replace
  // the owner's file with an old copy of it. Off, the load fails (or gives
  // the empty package), as the platform's own does.
  bool last_good = false;
  // Called with the locked file just before a commit's rename, in place of
  // the look whether the path still names that file. The platform's own
  // commit lets the lock go there and never looks: only its stand-in sets
  // this.
  void (*before_rename)(int locked_fd) = nullptr;

  std::vector<std::unique_ptr<uci_package>> packages;
  // The loaded packages held from their last good parse; a package leaves
  // this list when it is unloaded.
  std::vector<uci_held_package> held;

  // Detail of the last failure: its status and, for parse errors, the
  // reason with line and byte (for a commit given up, its reason alone).
  // Lenient loads collect their errors here.
  int err = UCI_OK;
  uci_parse_error parse_error;
  std::vector<uci_parse_error> warnings;
};

// Package files read since start: parsed, or served from what an earlier
// read or this process's own commit of the same unchanged file left.
struct uci_parse_stats {
  uint64_t parsed = 0;
  uint64_t served = 0;
};
uci_parse_stats uci_parse_cache_stats();
// For tests that run many cases in one process: forgets every remembered
// parse, and with it every last good load, as a new process starts, so a
// package file one case planted is not the next case's. The program never
// calls it.
void uci_parse_cache_forget();

// "-t DIR": DIR becomes the save dir; the previous dirs stay readable.
void uci_set_savedir(uci_context &ctx, std::string dir);
// "-p DIR": an extra read-only delta dir, read before the save dir.
void uci_add_delta_path(uci_context &ctx, std::string dir);
const std::string &uci_savedir(const uci_context &ctx);

// "Entry not found", or "Parse error (<reason>) at line N, byte M".
std::string uci_error_text(const uci_context &ctx);

// Every regular file of the config dir whose name is a package name, sorted.
uci_status uci_list_configs(uci_context &ctx, std::vector<std::string> &names);

// Loads a package (file, then every delta dir in order). An already loaded
// package is returned with its staged changes. UCI_ERR_NOTFOUND when there
// is no file. Anonymous sections are named as the platform names them, even
// where a section of the file holds the name already.
//
// A package handed out by uci_load or uci_find_package, or by a lookup of a
// whole package or of a section by its place (@type[N]), may be walked: the
// edit batch the context holds open across its changes (see
// uci_package_hold_edits) is settled first. Lookups by name and the
// changing operations below leave it open.
uci_status uci_load(uci_context &ctx, std::string_view name, uci_package **out);
uci_package *uci_find_package(uci_context &ctx, std::string_view name);
// The hold of a loaded package of that name, or nullptr when it was loaded
// from its file as the file stands.
const uci_held_package *uci_held_from_last_good(const uci_context &ctx, std::string_view name);
// Drops the package with its staged changes; the pointer dies with it.
uci_status uci_unload(uci_context &ctx, uci_package *pkg);

// An address "package[.section[.option]][=value]" and what a lookup found.
struct uci_ptr {
  enum class level { none, package, section, option };
  std::string package, section, option, value;
  bool has_section = false, has_option = false, has_value = false;
  uci_package *p = nullptr;
  uci_section *s = nullptr;
  uci_option *o = nullptr;
  bool complete = false; // every part named exists
  level last = level::none;
};

// Splits and checks an address (no lookup): a 4th part, a bad package or
// option name, or a value with control bytes is UCI_ERR_PARSE.
uci_status uci_parse_ptr(std::string_view text, uci_ptr &ptr);
// Fills p/s/o of a parsed address, loading the package on demand. With
// `extended`, a section part @type[N] / @type[-N] / @[N] is resolved and
// replaced by the real name; a section part that is neither a name nor a
// well-formed reference is UCI_ERR_INVAL. A missing section or option is not
// an error: `complete` is false and `last` tells how deep the lookup got.
uci_status uci_lookup_ptr(uci_context &ctx, uci_ptr &ptr, bool extended);
// Both in one call.
uci_status uci_lookup(uci_context &ctx, uci_ptr &ptr, std::string_view text, bool extended);
// A ptr for an already known section/option name, without parsing.
uci_ptr uci_make_ptr(std::string_view package, std::string_view section,
                     std::string_view option = {}, std::string_view value = {},
                     bool has_value = false);

// Changes staged in the package held by the context (lookup first). Each
// records its delta record unless it changed nothing.
// set: option = value (an empty value deletes it), or section of type value.
uci_status uci_set(uci_context &ctx, uci_ptr &ptr);
uci_status uci_add_list(uci_context &ctx, uci_ptr &ptr);
uci_status uci_del_list(uci_context &ctx, uci_ptr &ptr);
// Deletes the option or section; with a value, the list item at that index.
uci_status uci_delete(uci_context &ctx, uci_ptr &ptr);
// Renames the section or option to ptr.value. UCI_ERR_DUPLICATE (nothing
// changed) for a section renamed onto a name a section of another type
// holds.
uci_status uci_rename(uci_context &ctx, uci_ptr &ptr);
// Moves the section to position ptr.value.
uci_status uci_reorder_section(uci_context &ctx, uci_ptr &ptr);
// Appends an anonymous section of a valid type under a generated name no
// section holds; *out gets it.
uci_status uci_add_section(uci_context &ctx, uci_package *pkg, std::string_view type,
                           uci_section **out);

// Appends the package's unsaved changes to its file in the save dir. A held
// package (as uci_commit) fails with the failure its file met.
uci_status uci_save(uci_context &ctx, uci_package *pkg);
// Writes the package to its file. Without `overwrite` the file is re-read
// under an exclusive lock and every delta dir and this context's changes are
// replayed on it, so changes by others are kept. The new file replaces the
// old one atomically with the old mode, and only once it reads back: a body
// a strict read refuses is UCI_ERR_PARSE, and nothing changes. What it
// reads back as is what the next load of the unchanged file holds. The
// save-dir delta file is emptied of the records replayed, applied or not,
// once the new file is in place. Nothing is written when the changes leave
// the package as the file holds it. *pkg is replaced by the committed
// package. A package held from its last good parse is not written: the
// result is the failure its file met (uci_error_text words it). So is one
// whose file does not load at the commit (missing, unreadable, broken, or,
// in a context that answers with last good parses, emptied after a parse
// with sections): the package is held from then on, the file is neither
// created nor written and the delta files stay. A file another writer
// renamed into place after it was locked, or before the new one could be,
// is read again (a few times, then UCI_ERR_IO), so that writer's change
// is kept.
uci_status uci_commit(uci_context &ctx, uci_package **pkg, bool overwrite);
// Removes the records that match the address from the save-dir delta file
// and unloads the package (ptr.p is cleared).
uci_status uci_revert(uci_context &ctx, uci_ptr &ptr);

// "package NAME\n" (when `header`) followed by the commit layout.
uci_status uci_export(uci_context &ctx, uci_package *pkg, std::string &out, bool header, bool with_names);
