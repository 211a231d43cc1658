// The in-memory form of a UCI package (sections in order, options in order,
// list items in order), the platform's name rules, and the edits every other
// part of the store is built from: the file parser, delta replay and the
// staged operations of a context all change a package through these calls.
//
// Names are found through indexes that answer what a walk in order would:
// the first section or option of a name, however many hold it. Renames
// update them in place. Deletes and moves made inside an edit batch
// (uci_edit_batch) leave the vectors as they are, marking what went, and
// the package is put in order once when the batch ends, so a long run of
// staged changes costs O(1) amortised per change (a move, O(log n)). An
// edit made outside a batch is a batch of its own, unless the package holds
// one open across calls (uci_package_hold_edits), as a context does for the
// changes it stages one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rank_tree.h"
#include "platform/text_holders.h"

// Result codes of the store, in the platform library's order and wording.
enum uci_status : int {
  UCI_OK = 0,
  UCI_ERR_MEM,
  UCI_ERR_INVAL,
  UCI_ERR_NOTFOUND,
  UCI_ERR_IO,
  UCI_ERR_PARSE,
  UCI_ERR_DUPLICATE,
  UCI_ERR_UNKNOWN,
};
// "Entry not found", "Invalid argument", "Parse error", ...
const char *uci_status_text(int status);

enum class uci_option_type : uint8_t { string, list };

struct uci_option {
  std::string name;  // empty only while a batch holds the option deleted
  uci_option_type type = uci_option_type::string;
  // The store's own: which of the open batch's list edits knows this
  // list's deleted items (none outside a batch).
  uint32_t list_edit = UINT32_MAX;
  std::string value;              // string options
  std::vector<std::string> items; // list options (may be empty after del_list)
  // Memory was refused for the value or the items while the option was
  // read or copied: what the file gives it is not held here (value and
  // items are empty). Readers report it unreadable and writers refuse its
  // package, so the gap is never taken for the option's content.
  bool refused = false;
};

struct uci_list_edit;
class uci_edit_batch;

struct uci_section {
  std::string name;  // empty only while a batch holds the section deleted
  std::string type;
  bool anonymous = false;
  std::vector<uci_option> options;

  // The first option of that name, or nullptr. Pointers into `options`
  // stay valid until an option is added, or the batch that deleted one
  // ends. A section of more than a few options is served from an index
  // of their names, so a file of many options in one section is read in
  // time linear in its size.
  uci_option *find_option(std::string_view option_name);
  const uci_option *find_option(std::string_view option_name) const;
  // Appends an option of a name the section does not hold yet; nullptr
  // (nothing changed) when the section cannot take another, its index's
  // memory included.
  uci_option *add_option(std::string_view option_name, uci_option_type type);

 private:
  friend struct uci_edits;
  text_holders index_;
  uint32_t slot_ = 0;                // its place in the package's `sections`
  uint32_t removed_ = 0;             // options deleted in the batch, not yet taken out
  uci_edit_batch *batch_ = nullptr;  // the batch that puts its options in order
};

// One staged change of a package (see uci_delta.h for its record form).
enum class uci_delta_cmd : char {
  set = '=',      // no prefix: set an option, or create/retype a section
  add = '+',      // add an anonymous section under a given name
  remove = '-',   // remove a section or option (a value: a list item index)
  list_add = '|',
  list_del = '~',
  rename = '@',
  reorder = '^',
};

struct uci_delta {
  uci_delta_cmd cmd = uci_delta_cmd::set;
  std::string section;
  std::string option; // empty: the record is about the section
  bool has_value = false;
  std::string value;
};

// A number no other package object of this process had: caches keyed on a
// package tell a reloaded or committed package from the one they saw.
uint64_t uci_next_package_serial();

struct uci_package {
  uint64_t serial = uci_next_package_serial();
  std::string name;
  std::string path;       // file it was loaded from (empty when built in memory)
  bool from_override = false;
  // Sections created so far in this load, named and anonymous alike; the
  // counter part of generated names. It never goes down.
  unsigned section_counter = 0;
  std::vector<std::unique_ptr<uci_section>> sections;
  // Records replayed from the delta files when the package was loaded (all
  // that parsed, applied or not), and this context's changes not yet saved.
  std::vector<uci_delta> saved_delta;
  std::vector<uci_delta> delta;

  // First section of that exact name, or nullptr. Served from an index.
  uci_section *find_section(std::string_view section_name);

 private:
  friend struct uci_edits;
  friend class uci_edit_batch;
  text_holders index_;
  uci_edit_batch *batch_ = nullptr;  // the outermost batch open on it
  // The batch held open across calls (see uci_package_hold_edits); it
  // must be settled before the package is moved from or into.
  std::unique_ptr<uci_edit_batch> held_;
};

// The edits of a package made while one of these lives are a batch: deleted
// sections, options and list items stay where they were (nameless, or an
// item of one NUL byte) and moved sections keep their slots while an order
// tree holds their places; when the outermost batch of the package ends,
// the vectors are put in order in one pass and the indexes built again.
// Lookups by name answer as a walk in order would throughout; `sections`
// and `options` must not be walked while a batch is open.
class uci_edit_batch {
 public:
  explicit uci_edit_batch(uci_package &pkg);
  ~uci_edit_batch();
  uci_edit_batch(const uci_edit_batch &) = delete;
  uci_edit_batch &operator=(const uci_edit_batch &) = delete;
  // The section's option and list edits wait for the batch's end too (an
  // edit of a section not taken is put in order at once).
  void take(uci_section &section);

 private:
  friend struct uci_edits;
  uci_package &pkg_;
  bool outer_;
  bool touched_ = false;   // a section's option edits wait for the end
  uint32_t removed_ = 0;   // sections deleted, still in `sections`
  rank_tree order_;        // their order, once one moved
  std::vector<std::unique_ptr<uci_list_edit>> lists_;  // lists whose items were deleted
};

// --- name rules --------------------------------------------------------------
// Section and option names: A-Z a-z 0-9 _, non-empty.
bool uci_valid_name(std::string_view name);
// Section types: bytes 0x21..0x7E, non-empty.
bool uci_valid_type(std::string_view type);
// Package name in a `package` line: A-Z a-z 0-9 _ -, non-empty.
bool uci_valid_package_line_name(std::string_view name);
// Package name as a file name in the config dir: printable ASCII without
// blank, '.' or '/' (the platform's own check allows any printable text
// without '.', which would let a name escape the config dir).
bool uci_valid_package_name(std::string_view name);
// Values given through an address or an API call: no control bytes below
// 0x20 except TAB, LF and CR, and no NUL.
bool uci_valid_value(std::string_view value);

// Name of an anonymous section: "cfg" + %02x counter + %04x hash of the type.
std::string uci_anonymous_name(unsigned counter, std::string_view type);

// --- memory ------------------------------------------------------------------
// The first option (in file order) whose content is not held, or nullptr.
const uci_option *uci_section_first_refused(const uci_section &section);
// The same over the whole package; `section` (when given) gets its section.
const uci_option *uci_package_first_refused(const uci_package &pkg, const uci_section **section = nullptr);

// --- edits --------------------------------------------------------------------
// What an edit made of the package. A package's input-sized parts (its
// sections, a section's options, a list's items) grow only with memory the
// allocator has granted; the program's allocator never ends the process
// for them.
enum class uci_edit : uint8_t {
  done,     // the edit is in the package
  refused,  // the option's value or items cannot be held: it is marked refused
  no_room,  // the section could not take another option: nothing changed
};

// Appends a section; an empty name makes it anonymous under the name the
// platform generates for it from the counter and the type, even when a
// section already holds that name (as a file or a delta names it: a lookup
// by the name then finds the first holder). Counts towards section_counter
// either way. nullptr (nothing changed) when the package cannot hold
// another section, its index's memory included.
uci_section *uci_package_add_section(uci_package &pkg, std::string_view type,
                                     std::string_view name, bool anonymous);
// Appends an anonymous section under a generated name no section holds: a
// held one is passed over and the counter moves on. For sections the store
// itself creates, whose later changes find them by that name.
uci_section *uci_package_add_unheld_section(uci_package &pkg, std::string_view type);
void uci_package_delete_section(uci_package &pkg, uci_section *section);
// Moves a section to position `to` (clamped to the end); *moved (when
// given) says whether it was elsewhere. False (nothing changed) when the
// section is not the package's, or the memory for the order of its
// sections is refused.
bool uci_package_reorder_section(uci_package &pkg, uci_section *section, size_t to, bool *moved = nullptr);
// Renames a section (it is named from then on), onto a name another
// section holds too, as the platform's replay does: a lookup by the name
// then finds the first in order. False when the section is not the
// package's.
bool uci_package_rename_section(uci_package &pkg, uci_section *section, std::string_view name);
// Holds an edit batch open on the package until uci_package_settle: the
// edits of separate calls then cost what they cost inside one batch.
// Lookups by name answer throughout; `sections` must not be walked until
// the package is settled.
void uci_package_hold_edits(uci_package &pkg);
// Ends the held batch, if any: the package is in order and may be walked.
void uci_package_settle(uci_package &pkg);

// Sets a string option; a list of that name becomes a string in place. The
// value is taken over (a long one moves in rather than being copied again).
// done or no_room.
uci_edit uci_section_set_option(uci_section &section, std::string_view name, std::string value);
// Appends a list item; a string option becomes a list [old, new] in place;
// a missing option becomes a one-item list at the end. A list whose items
// cannot grow is marked refused (its items are let go: a part of a list
// would pass for the whole), and so stays until it is set or deleted.
uci_edit uci_section_add_list(uci_section &section, std::string_view name, std::string value);
// Marks the option (created at the end when missing) refused, as a string or
// a list: the reader met a value it could not hold. refused or no_room.
uci_edit uci_section_refuse_option(uci_section &section, std::string_view name, uci_option_type type);
// Removes every item equal to value; a missing, plain or refused option is
// left alone. Returns true when anything was removed.
bool uci_section_del_list(uci_section &section, std::string_view name, std::string_view value);
bool uci_section_delete_option(uci_section &section, std::string_view name);
// Removes item `index` of a list; false when out of range or not a list.
bool uci_section_delete_list_item(uci_section &section, std::string_view name, size_t index);
bool uci_section_rename_option(uci_section &section, std::string_view from, std::string_view to);

// Whether two packages hold the same sections in the same order: types,
// which are anonymous, the names of the named ones, and options with what
// they hold (an anonymous section's name is no part of what a file holds).
// An option whose content is not held matches nothing.
bool uci_package_same_content(const uci_package &a, const uci_package &b);

// Deep copy of the content (sections, options, counter), without the change
// records, which stay with the package they were made on; the index is
// rebuilt on demand. An option whose value or items cannot be copied is
// marked refused in the copy; nullptr when the copy cannot hold its
// sections or their options.
std::unique_ptr<uci_package> uci_package_clone(const uci_package &pkg);
