// Options as data: a record's options are listed in a table (UCI section,
// option name, kind, field, default, range, log form) and read by one
// reader, so every default, range and warning of the configuration model
// lives in one row. Used by the configuration loader and the section parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/section_record.h"
#include "core/uci_access.h"

enum class option_kind : uint8_t {
  flag,           // exactly "1" is on, any other value off; missing: default
  flag_not_zero,  // any value other than "0" is on; missing: default
  text,           // stored when present, even empty; missing: default (or none)
  text_nonempty,  // stored when non-empty; otherwise default (or none)
  choice,         // one of `choices`; another non-empty value: WARN and default
  int_silent,     // decimal within [min, max] (whole text), otherwise default
  int_logged,     // the same with the access layer's WARN lines
  int_strict,     // whole decimal int32 (trailing blanks allowed); missing: default, no number: `min`
  int_lenient,    // leading decimal int32 within [min, max], otherwise default
  mark,           // number with its base prefix at the start; > 0, otherwise default
  timeout_ms,     // seconds [min, max] or legacy ms [min_ms, max_ms]; held in ms
  byte_size,      // first option, else `alt_option`; WARN "Invalid engine.%s '%s', ignoring"
  kib_size,       // the same for KiB sizes
  duration,       // a duration text; WARN and default
  range_spec,     // "N" or "N-M" with N, M >= min (and "tlshello" when allowed); WARN and default
  http_url,       // an http:// or https:// URL; WARN and default
  shell_path,     // at most 512 characters free of shell metacharacters; WARN and default
  product_path,   // an absolute path under the product's own directories; WARN and default
  secret,         // 1..256 characters free of shell metacharacters; WARN, none
};

// The field an option fills: a member pointer of the record type, or for a
// member of one of the record's groups (the section's `dns`, `tt`, ...) the
// accessor option_in_group gives.
template <class R>
using option_field = std::variant<bool R::*, int32_t R::*, uint32_t R::*, uint64_t R::*, int64_t R::*,
                                  config_text R::*, bool *(*)(R &), int32_t *(*)(R &), uint32_t *(*)(R &),
                                  uint64_t *(*)(R &), int64_t *(*)(R &), config_text *(*)(R &)>;

template <class M>
struct option_member_traits;
template <class C, class T>
struct option_member_traits<T C::*> {
  using owner = C;
  using type = T;
};

// The member `Member` of the record's group `Group`, as a row's field:
// `.field = &option_in_group<&section_record::dns, &dns_options::dns_type>`.
template <auto Group, auto Member>
typename option_member_traits<decltype(Member)>::type *option_in_group(
    typename option_member_traits<decltype(Group)>::owner &record) {
  return &((record.*Group).*Member);
}

template <class R>
struct option_row {
  const char *section;  // UCI section; none: the record's own section
  const char *option;
  option_kind kind;
  // The small members sit beside the kind, in the room the field's
  // alignment would otherwise leave empty (hundreds of rows are constant data).
  bool silent_empty = false;    // secret: an empty value is ignored without WARN
  bool allow_tlshello = false;  // range_spec: also "tlshello"
  uint32_t size = 256;          // the read buffer: values are cut to size - 1 bytes (0: CONFIG_OPTION_MAX)
  option_field<R> field;
  int64_t def = 0;                 // integer default
  const char *def_text = nullptr;  // text default; none leaves the field unset
  // The readers take int ranges; 32 bits keep the several hundred rows small.
  int32_t min = 0, max = 0;        // accepted range (timeouts: seconds)
  int32_t min_ms = 0, max_ms = 0;  // timeouts: the legacy millisecond range
  const char *const *choices = nullptr;  // null-terminated list
  // WARN format for a refused value. Arguments, in this order: for a section's
  // own options the section name, the value; for fixed sections the value,
  // then the default text.
  const char *log = nullptr;
  const char *alt_option = nullptr;  // read when `option` is unset or empty
};

// Reads every row in order into `record`. `own_section` names the UCI
// section of rows without one; `module` is the log module.
template <class R>
void option_table_read(R &record, std::span<const option_row<R>> rows, const char *own_section,
                       const char *module);

// Appends the names of the rows that read the record's own section, their
// alternates included: the section's known options, for the unknown-option
// check.
template <class R, size_t N>
void option_table_add_names(const option_row<R> (&rows)[N], std::vector<std::string_view> &names) {
  for (const option_row<R> &r : rows) {
    if (r.section) continue;
    names.emplace_back(r.option);
    if (r.alt_option) names.emplace_back(r.alt_option);
  }
}

// The readers the table applies, for the option readers named by the
// configuration model.
//
// engine.<option> in milliseconds: missing or empty gives the default; a
// value within [min_s, max_s] is seconds, one within [min_ms, max_ms] legacy
// milliseconds (WARN); anything else the default (WARN).
uint32_t config_get_engine_timeout_ms(const char *option, int default_s, int min_s, int max_s, int min_ms,
                                      int max_ms);
// Byte sizes: decimal, optional K/M/G/T (any case, powers of 1024), then
// optional 'i' and 'B'. 0 / -1.
int config_parse_byte_size(const char *text, uint64_t *out);
// KiB sizes: the same number; suffix b (bytes, rounded up), k, m, g, t; no
// suffix is KiB. 0 / -1.
int config_parse_kib_size(const char *text, uint64_t *out);
// One or more "<number>[.<digits>]<unit>" items with units ns us ms h m s.
int config_duration_text_valid(const char *text);
// "N" or "N-M", N >= minimum, M >= N. 1 valid / 0.
int config_validate_range_spec(const char *text, int minimum);
// A UCI name usable as a shell word, path part, tag and nft set name part:
// 1..32 characters of [A-Za-z0-9_].
int config_name_is_shell_safe(const char *name);
// An absolute path below /etc/kestrelix, /tmp/kestrelix or
// /usr/share/kestrelix, free of "..", "//" and shell metacharacters.
bool config_path_is_product_path(const std::string &path);
// The number at the start of the text with its base prefix (0x, 0, decimal),
// as strtoul reads it; 0 when there is none or it does not fit 32 bits.
uint32_t config_parse_mark(const char *text);
// A text for a log line: URLs ("scheme://...") in redacted form, anything
// else as it stands.
std::string config_log_text(const std::string &text);

// Option readers over kestrelix.<section>.<option>. No reader takes more of
// an option than CONFIG_OPTION_MAX bytes, so a long value costs no more
// than that and its copy is never refused. An option whose content was not
// held when the package was read reads as missing here: the section parser
// and the loader refuse such a section before they read it
// (kx_uci_section_unheld_option).
constexpr size_t CONFIG_OPTION_MAX = KX_UCI_SMALL_TEXT - 1;
// The plain option value, cut to `limit` bytes; false when it is missing
// (or a list).
bool config_option_get(const char *section, const char *option, std::string &out,
                       size_t limit = CONFIG_OPTION_MAX);
// A list (or plain) option's values joined by "\n", cut to `limit` bytes
// (64 KiB buffers keep their last byte for the terminator: limit 65535):
// list values while they fit, a plain value cut. false when the option is
// missing.
bool config_list_get(const char *section, const char *option, std::string &out, size_t limit);
// Whether every option of the section was held when the package was read;
// false, with ERR "Failed to allocate <option> array" (a list) or "Failed
// to allocate <option>" under `module`, for the first that was not. A
// missing section holds everything.
bool config_section_held(const char *section, const char *module);
// The text split on any of `separators`, empty tokens dropped.
std::vector<std::string> config_split(const std::string &text, const char *separators);
