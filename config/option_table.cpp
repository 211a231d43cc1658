// The table reader and the value parsers of the configuration model (see
// option_table.h).
#include "config/option_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "config/config_record.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kPackage = "kestrelix";

bool all_digits(const char *begin, const char *end) {
  if (begin == end) return false;
  for (const char *p = begin; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Decimal digits into a 64-bit value; false on overflow.
bool digits_to_u64(const char *begin, const char *end, uint64_t *out) {
  uint64_t v = 0;
  for (const char *p = begin; p < end; ++p) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool mul_u64(uint64_t a, uint64_t b, uint64_t *out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

// The optional "i" then optional "B" that may follow a size suffix; true
// when they make up the rest of the text.
bool size_tail_ok(const char *p) {
  if (*p == 'i' || *p == 'I') ++p;
  if (*p == 'b' || *p == 'B') ++p;
  return *p == '\0';
}

bool in_choices(const char *const *choices, const std::string &value) {
  for (const char *const *c = choices; c && *c; ++c)
    if (value == *c) return true;
  return false;
}

// The WARN of a refused value with the row's log form. The forms are
// constant texts of the tables; their arguments follow the row's convention.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void warn_row(const char *module, const char *log, const char *own_label, const std::string &value,
              const char *def_text) {
  if (!log) return;
  std::string shown = config_log_text(value);
  if (own_label)
    logger_log(LOG_LEVEL_WARN, module, log, own_label, shown.c_str());
  else
    logger_log(LOG_LEVEL_WARN, module, log, shown.c_str(), def_text ? def_text : "");
}
#pragma GCC diagnostic pop

// The record's field a row names, through either form of option_field.
template <class R, class M>
M &field_of(R &record, M R::*member) {
  return record.*member;
}
template <class R, class M>
M &field_of(R &record, M *(*access)(R &)) {
  return *access(record);
}

// The field a row fills, whatever the record: its address and its type. The
// setters below work on it, so that they exist once and not once for each
// record type and member form.
struct field_slot {
  enum type_t : uint8_t { FLAG, INT32, UINT32, UINT64, INT64, TEXT } type;
  void *at;
};

template <class M>
constexpr field_slot::type_t slot_type() {
  if constexpr (std::is_same_v<M, bool>) return field_slot::FLAG;
  if constexpr (std::is_same_v<M, int32_t>) return field_slot::INT32;
  if constexpr (std::is_same_v<M, uint32_t>) return field_slot::UINT32;
  if constexpr (std::is_same_v<M, uint64_t>) return field_slot::UINT64;
  if constexpr (std::is_same_v<M, int64_t>) return field_slot::INT64;
  if constexpr (std::is_same_v<M, config_text>) return field_slot::TEXT;
}

template <class R>
field_slot slot_of(R &record, const option_field<R> &field) {
  return std::visit(
      [&](auto member) {
        auto &target = field_of(record, member);
        return field_slot{slot_type<std::remove_reference_t<decltype(target)>>(), &target};
      },
      field);
}

void store_int(field_slot slot, int64_t value) {
  switch (slot.type) {
    case field_slot::FLAG: *static_cast<bool *>(slot.at) = value != 0; break;
    case field_slot::INT32: *static_cast<int32_t *>(slot.at) = static_cast<int32_t>(value); break;
    case field_slot::UINT32: *static_cast<uint32_t *>(slot.at) = static_cast<uint32_t>(value); break;
    case field_slot::UINT64: *static_cast<uint64_t *>(slot.at) = static_cast<uint64_t>(value); break;
    case field_slot::INT64: *static_cast<int64_t *>(slot.at) = value; break;
    case field_slot::TEXT: break;  // Integer rows never point at a text.
  }
}

// Sets the row's text field; rows of other kinds never point at a number.
// A missing text (null) leaves the field unset.
void store_text(field_slot slot, const std::string *value) {
  if (slot.type != field_slot::TEXT) return;
  config_text &target = *static_cast<config_text *>(slot.at);
  if (value)
    target = *value;
  else
    target = std::nullopt;
}

void store_text(field_slot slot, const std::string &value) { store_text(slot, &value); }

void store_text(field_slot slot, const char *value) {
  if (!value) return store_text(slot, static_cast<const std::string *>(nullptr));
  const std::string text = value;
  store_text(slot, &text);
}

// Sets the row's 64-bit size field.
void store_size(field_slot slot, uint64_t value) {
  if (slot.type == field_slot::UINT64) *static_cast<uint64_t *>(slot.at) = value;
}

// Leading decimal int32 (strtol base 10 prefix); false when there is none.
bool lenient_int(const std::string &text, long *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = v;
  return true;
}

}  // namespace

bool config_option_get(const char *section, const char *option, std::string &out, size_t limit) {
  out.clear();
  return kx_uci_get(kPackage, section, option, out, limit < CONFIG_OPTION_MAX ? limit : CONFIG_OPTION_MAX) == 0;
}

bool config_list_get(const char *section, const char *option, std::string &out, size_t limit) {
  return kx_uci_get_list(kPackage, section, option, out, limit) == 0;
}

bool config_section_held(const char *section, const char *module) {
  std::string option;
  bool is_list = false;
  if (kx_uci_section_unheld_option(kPackage, section, option, &is_list) != 1) return true;
  if (is_list)
    logger_log(LOG_LEVEL_ERR, module, "Failed to allocate %s array", option.c_str());
  else
    logger_log(LOG_LEVEL_ERR, module, "Failed to allocate %s", option.c_str());
  return false;
}

std::vector<std::string> config_split(const std::string &text, const char *separators) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(separators, pos);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    tokens.emplace_back(text, start, end - start);
    pos = end;
  }
  return tokens;
}

uint32_t config_get_engine_timeout_ms(const char *option, int default_s, int min_s, int max_s, int min_ms,
                                      int max_ms) {
  std::string text;
  if (!config_option_get("engine", option, text) || text.empty()) return static_cast<uint32_t>(default_s) * 1000u;
  if (text.size() > 31) text.resize(31);
  errno = 0;
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) {
    logger_log(LOG_LEVEL_WARN, "config_loader", "engine.%s=%s not a number, using default %ds", option,
               text.c_str(), default_s);
    return static_cast<uint32_t>(default_s) * 1000u;
  }
  if (v >= min_s && v <= max_s) return static_cast<uint32_t>(v) * 1000u;
  if (v >= min_ms && v <= max_ms) {
    logger_log(LOG_LEVEL_WARN, "config_loader",
               "engine.%s=%ld uses legacy millisecond UCI format, interpreting as %ldms", option, v, v);
    return static_cast<uint32_t>(v);
  }
  logger_log(LOG_LEVEL_WARN, "config_loader", "engine.%s=%ld out of range [%d..%d]s, using default %ds", option,
             v, min_s, max_s, default_s);
  return static_cast<uint32_t>(default_s) * 1000u;
}

int config_parse_byte_size(const char *text, uint64_t *out) {
  if (!text || !out || !*text) return -1;
  const char *p = text;
  while (*p >= '0' && *p <= '9') ++p;
  uint64_t value = 0;
  if (!all_digits(text, p) || !digits_to_u64(text, p, &value)) return -1;
  uint64_t factor = 1;
  switch (*p) {
    case 'k': case 'K': factor = 1ull << 10; ++p; break;
    case 'm': case 'M': factor = 1ull << 20; ++p; break;
    case 'g': case 'G': factor = 1ull << 30; ++p; break;
    case 't': case 'T': factor = 1ull << 40; ++p; break;
    default: break;
  }
  if (!size_tail_ok(p) || !mul_u64(value, factor, &value)) return -1;
  *out = value;
  return 0;
}

int config_parse_kib_size(const char *text, uint64_t *out) {
  if (!text || !out || !*text) return -1;
  const char *p = text;
  while (*p >= '0' && *p <= '9') ++p;
  uint64_t value = 0;
  if (!all_digits(text, p) || !digits_to_u64(text, p, &value)) return -1;
  uint64_t result = value;
  switch (*p) {
    case 'b': case 'B':
      result = value / 1024 + (value % 1024 ? 1 : 0);
      ++p;
      // "b" may still be followed by "iB" like the other suffixes.
      if (*p == 'i' || *p == 'I') ++p;
      if (*p == 'b' || *p == 'B') ++p;
      if (*p != '\0') return -1;
      *out = result;
      return 0;
    case 'k': case 'K': ++p; break;
    case 'm': case 'M': if (!mul_u64(value, 1ull << 10, &result)) return -1; ++p; break;
    case 'g': case 'G': if (!mul_u64(value, 1ull << 20, &result)) return -1; ++p; break;
    case 't': case 'T': if (!mul_u64(value, 1ull << 30, &result)) return -1; ++p; break;
    default: break;
  }
  if (!size_tail_ok(p)) return -1;
  *out = result;
  return 0;
}

int config_duration_text_valid(const char *text) {
  if (!text || !*text) return 0;
  const char *p = text;
  while (*p) {
    const char *start = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == start) return 0;
    if (*p == '.') {
      const char *frac = ++p;
      while (*p >= '0' && *p <= '9') ++p;
      if (p == frac) return 0;
    }
    if (strncmp(p, "ns", 2) == 0 || strncmp(p, "us", 2) == 0 || strncmp(p, "ms", 2) == 0)
      p += 2;
    else if (*p == 'h' || *p == 'm' || *p == 's')
      p += 1;
    else
      return 0;
  }
  return 1;
}

int config_validate_range_spec(const char *text, int minimum) {
  if (!text || !*text) return 0;
  const char *dash = strchr(text, '-');
  const char *end = text + strlen(text);
  const char *first_end = dash ? dash : end;
  if (!all_digits(text, first_end)) return 0;
  uint64_t n = 0, m = 0;
  if (!digits_to_u64(text, first_end, &n) || n > INT_MAX) return 0;
  if (n < static_cast<uint64_t>(minimum < 0 ? 0 : minimum)) return 0;
  if (!dash) return 1;
  if (!all_digits(dash + 1, end) || !digits_to_u64(dash + 1, end, &m) || m > INT_MAX) return 0;
  return m >= n && m >= static_cast<uint64_t>(minimum < 0 ? 0 : minimum);
}

int config_name_is_shell_safe(const char *name) {
  if (!name) return 0;
  size_t len = strnlen(name, SECTION_NAME_MAX + 1);
  if (len == 0 || len > SECTION_NAME_MAX) return 0;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

bool config_path_is_product_path(const std::string &path) {
  static const char *const kRoots[] = {"/etc/kestrelix", "/tmp/kestrelix", "/usr/share/kestrelix"};
  if (path.find('\0') != std::string::npos || !is_shell_safe(path.c_str())) return false;
  if (!is_safe_path(path.c_str(), "")) return false;
  for (const char *root : kRoots) {
    size_t n = strlen(root);
    if (path.compare(0, n, root) != 0) continue;
    if (path.size() == n || path[n] == '/') return true;
  }
  return false;
}

uint32_t config_parse_mark(const char *text) {
  if (!text || !*text) return 0;
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  if (end == text || errno == ERANGE || v > UINT32_MAX) return 0;
  // strtoul takes "-5" as a huge positive number: a sign is no mark.
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-') return 0;
  return static_cast<uint32_t>(v);
}

std::string config_log_text(const std::string &text) {
  if (text.find("://") != std::string::npos) return kx_redact_url(text);
  return text;
}

namespace {

// A row without its field: what the reader needs of it, whatever the
// record, so that the reader exists once and not once for each record type.
struct option_spec {
  const char *section;
  const char *option;
  option_kind kind;
  bool silent_empty;
  bool allow_tlshello;
  uint32_t size;
  int64_t def;
  const char *def_text;
  int32_t min, max;
  int32_t min_ms, max_ms;
  const char *const *choices;
  const char *log;
  const char *alt_option;
};

template <class R>
option_spec spec_of(const option_row<R> &r) {
  return {r.section, r.option, r.kind,   r.silent_empty, r.allow_tlshello, r.size, r.def,       r.def_text,
          r.min,     r.max,    r.min_ms, r.max_ms,       r.choices,        r.log,  r.alt_option};
}

// One option as read for its row: the UCI section asked, the section named
// in warnings (none for a row of another section), and the value cut to
// the row's buffer.
struct option_read {
  const char *section = nullptr;
  const char *label = nullptr;
  std::string value;
  bool present = false;
};

// What a row reads of its option: the value cut to the row's buffer.
size_t row_limit(const option_spec &row) {
  return row.size ? row.size - 1 : CONFIG_OPTION_MAX;
}

// A size in bytes or KiB, else the row's alternative option; a value that
// is no size is ignored (logged) for the default.
void read_size_row(field_slot slot, const option_spec &row, option_read &in, const char *module) {
  const char *name = row.option;
  if ((!in.present || in.value.empty()) && row.alt_option) {
    name = row.alt_option;
    in.present = config_option_get(in.section, name, in.value, row_limit(row));
  }
  uint64_t size = 0;
  if (!in.present || in.value.empty()) {
    store_int(slot, row.def);
    return;
  }
  int rc = row.kind == option_kind::byte_size ? config_parse_byte_size(in.value.c_str(), &size)
                                              : config_parse_kib_size(in.value.c_str(), &size);
  if (rc != 0) {
    logger_log(LOG_LEVEL_WARN, module, "Invalid %s.%s '%s', ignoring", in.section, name, in.value.c_str());
    size = static_cast<uint64_t>(row.def);
  }
  store_size(slot, size);
}

// A text its kind checks (duration, range, URL, shell-safe or product
// path); a failing one warns and takes the default.
void read_checked_text_row(field_slot slot, const option_spec &row, const option_read &in, const char *module) {
  if (!in.present || in.value.empty()) {
    store_text(slot, row.def_text);
    return;
  }
  const std::string &value = in.value;
  bool ok = false;
  switch (row.kind) {
    case option_kind::duration: ok = config_duration_text_valid(value.c_str()); break;
    case option_kind::range_spec:
      ok = (row.allow_tlshello && value == "tlshello") ||
           config_validate_range_spec(value.c_str(), static_cast<int>(row.min));
      break;
    case option_kind::http_url: ok = is_valid_http_url(value.c_str()); break;
    case option_kind::shell_path: ok = is_shell_safe(value.c_str()); break;
    default: ok = config_path_is_product_path(value); break;
  }
  if (ok) {
    store_text(slot, value);
  } else {
    warn_row(module, row.log, in.label, value, row.def_text);
    store_text(slot, row.def_text);
  }
}

void read_secret_row(field_slot slot, const option_spec &row, const option_read &in, const char *module) {
  store_text(slot, static_cast<const std::string *>(nullptr));
  if (!in.present) return;
  if (in.value.empty() && row.silent_empty) return;
  if (!in.value.empty() && in.value.size() <= 256 && is_shell_safe_n(in.value.c_str(), 256)) {
    store_text(slot, in.value);
    return;
  }
  // The value is a credential: the line names the option only.
  if (row.log) logger_log(LOG_LEVEL_WARN, module, "%s", row.log);
}

void read_row(field_slot slot, const option_spec &row, const char *own_section, const char *module) {
  option_read in;
  in.section = row.section ? row.section : own_section;
  in.label = row.section ? nullptr : own_section;
  in.present = config_option_get(in.section, row.option, in.value, row_limit(row));
  const char *section = in.section;
  const std::string &value = in.value;
  const bool present = in.present;
  switch (row.kind) {
    case option_kind::flag:
      store_int(slot, present ? (value == "1") : row.def);
      break;
    case option_kind::flag_not_zero:
      store_int(slot, present ? (value != "0") : row.def);
      break;
    case option_kind::text:
      if (present)
        store_text(slot, value);
      else
        store_text(slot, row.def_text);
      break;
    case option_kind::text_nonempty:
      if (present && !value.empty())
        store_text(slot, value);
      else
        store_text(slot, row.def_text);
      break;
    case option_kind::choice:
      if (present && !value.empty() && in_choices(row.choices, value)) {
        store_text(slot, value);
        break;
      }
      if (present && !value.empty()) warn_row(module, row.log, in.label, value, row.def_text);
      store_text(slot, row.def_text);
      break;
    case option_kind::int_silent:
      store_int(slot, kx_uci_get_int(section, row.option, static_cast<int>(row.def), static_cast<int>(row.min),
                                     static_cast<int>(row.max)));
      break;
    case option_kind::int_logged:
      store_int(slot, kx_uci_get_int_logged(section, row.option, static_cast<int>(row.def),
                                            static_cast<int>(row.min), static_cast<int>(row.max), module));
      break;
    case option_kind::int_strict:
      // min holds the value for a present text that is no number.
      if (!present)
        store_int(slot, row.def);
      else
        store_int(slot, safe_atoi_default(value, static_cast<int>(row.min)));
      break;
    case option_kind::int_lenient: {
      long v = 0;
      bool ok = present && lenient_int(value, &v) && v >= row.min && v <= row.max;
      store_int(slot, ok ? v : row.def);
      break;
    }
    case option_kind::mark: {
      uint32_t v = present ? config_parse_mark(value.c_str()) : 0;
      store_int(slot, v > 0 ? static_cast<int64_t>(v) : row.def);
      break;
    }
    case option_kind::timeout_ms:
      store_int(slot, config_get_engine_timeout_ms(row.option, static_cast<int>(row.def), static_cast<int>(row.min),
                                                   static_cast<int>(row.max), static_cast<int>(row.min_ms),
                                                   static_cast<int>(row.max_ms)));
      break;
    case option_kind::byte_size:
    case option_kind::kib_size:
      read_size_row(slot, row, in, module);
      break;
    case option_kind::duration:
    case option_kind::range_spec:
    case option_kind::http_url:
    case option_kind::shell_path:
    case option_kind::product_path:
      read_checked_text_row(slot, row, in, module);
      break;
    case option_kind::secret:
      read_secret_row(slot, row, in, module);
      break;
  }
}

}  // namespace

template <class R>
void option_table_read(R &record, std::span<const option_row<R>> rows, const char *own_section,
                       const char *module) {
  for (const option_row<R> &row : rows) read_row(slot_of(record, row.field), spec_of(row), own_section, module);
}

template void option_table_read<config_record>(config_record &, std::span<const option_row<config_record>>,
                                               const char *, const char *);
template void option_table_read<section_record>(section_record &, std::span<const option_row<section_record>>,
                                                const char *, const char *);
template void option_table_read<trusttunnel_options>(trusttunnel_options &,
                                                     std::span<const option_row<trusttunnel_options>>, const char *,
                                                     const char *);
template void option_table_read<openflux_options>(openflux_options &, std::span<const option_row<openflux_options>>,
                                                  const char *, const char *);
template void option_table_read<fptn_options>(fptn_options &, std::span<const option_row<fptn_options>>,
                                              const char *, const char *);
template void option_table_read<mieru_options>(mieru_options &, std::span<const option_row<mieru_options>>,
                                               const char *, const char *);
template void option_table_read<snell_options>(snell_options &, std::span<const option_row<snell_options>>,
                                               const char *, const char *);
template void option_table_read<sudoku_options>(sudoku_options &, std::span<const option_row<sudoku_options>>,
                                                const char *, const char *);
template void option_table_read<naive_options>(naive_options &, std::span<const option_row<naive_options>>,
                                               const char *, const char *);
