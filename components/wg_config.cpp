// Reading WireGuard and AmneziaWG configuration texts (see wg_config.h).
#include "components/wg_config.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "core/logger.h"
#include "core/string_utils.h"

namespace {

constexpr const char *kModule = "warp_generator";

// Capacities of the record's fields, terminator included.
constexpr size_t kKeyField = 256;
constexpr size_t kDnsField = 512;
constexpr size_t kEndpointField = 128;
constexpr size_t kNumberField = 16;
constexpr size_t kFlagField = 2;
constexpr size_t kHeaderField = 32;
constexpr size_t kIField = 3072;
constexpr size_t kProtectionKeyField = 64;
constexpr size_t kTimerField = 32;

constexpr size_t kMaskedPreviewSize = 256;
constexpr size_t kAddressListCopyMax = 511;
constexpr size_t kKeyTextLength = 44;
constexpr unsigned long kPortMax = 65535;

// Where a key is read: before any header every key is, inside a section only
// the keys of that section.
enum class wg_section { none, interface, peer, unknown };
enum class wg_kind { text, keepalive, flag, ifield };

struct wg_key {
  const char *name;
  std::string wg_config::*field;
  size_t capacity;
  wg_section section;
  wg_kind kind;
};

using S = wg_section;
using K = wg_kind;
constexpr wg_key kKeys[] = {
    wg_key{"PrivateKey", &wg_config::private_key, kKeyField, S::interface, K::text},
    wg_key{"PublicKey", &wg_config::public_key, kKeyField, S::peer, K::text},
    wg_key{"PresharedKey", &wg_config::preshared_key, kKeyField, S::peer, K::text},
    wg_key{"Address", &wg_config::address, kKeyField, S::interface, K::text},
    wg_key{"DNS", &wg_config::dns, kDnsField, S::interface, K::text},
    wg_key{"Endpoint", &wg_config::endpoint, kEndpointField, S::peer, K::text},
    wg_key{"AllowedIPs", &wg_config::allowed_ips, kKeyField, S::peer, K::text},
    wg_key{"PersistentKeepalive", &wg_config::persistent_keepalive, kNumberField, S::peer, K::keepalive},
    wg_key{"AdvancedSecurity", &wg_config::advanced_security, kFlagField, S::peer, K::flag},
    wg_key{"MTU", &wg_config::mtu, kNumberField, S::interface, K::text},
    wg_key{"Jc", &wg_config::jc, kNumberField, S::interface, K::text},
    wg_key{"Jmin", &wg_config::jmin, kNumberField, S::interface, K::text},
    wg_key{"Jmax", &wg_config::jmax, kNumberField, S::interface, K::text},
    wg_key{"S1", &wg_config::s1, kNumberField, S::interface, K::text},
    wg_key{"S2", &wg_config::s2, kNumberField, S::interface, K::text},
    wg_key{"S3", &wg_config::s3, kNumberField, S::interface, K::text},
    wg_key{"S4", &wg_config::s4, kNumberField, S::interface, K::text},
    wg_key{"H1", &wg_config::h1, kHeaderField, S::interface, K::text},
    wg_key{"H2", &wg_config::h2, kHeaderField, S::interface, K::text},
    wg_key{"H3", &wg_config::h3, kHeaderField, S::interface, K::text},
    wg_key{"H4", &wg_config::h4, kHeaderField, S::interface, K::text},
    wg_key{"I1", &wg_config::i1, kIField, S::interface, K::ifield},
    wg_key{"I2", &wg_config::i2, kIField, S::interface, K::ifield},
    wg_key{"I3", &wg_config::i3, kIField, S::interface, K::ifield},
    wg_key{"I4", &wg_config::i4, kIField, S::interface, K::ifield},
    wg_key{"I5", &wg_config::i5, kIField, S::interface, K::ifield},
    wg_key{"HeaderProtectionKey", &wg_config::header_protection_key, kProtectionKeyField, S::interface, K::text},
    wg_key{"ContentPaddingAddition", &wg_config::content_padding_addition, kTimerField, S::interface, K::text},
    wg_key{"RekeyAfterTime", &wg_config::rekey_after_time, kTimerField, S::interface, K::text},
    wg_key{"RekeyTimeout", &wg_config::rekey_timeout, kTimerField, S::interface, K::text},
    wg_key{"RejectAfterTime", &wg_config::reject_after_time, kTimerField, S::interface, K::text},
    wg_key{"KeepaliveTimeout", &wg_config::keepalive_timeout, kTimerField, S::interface, K::text},
    wg_key{"MaxHandshakeAttempts", &wg_config::max_handshake_attempts, kTimerField, S::interface, K::text},
    wg_key{"RandomTrailers", &wg_config::random_trailers, kFlagField, S::interface, K::flag},
    wg_key{"DisableCookies", &wg_config::disable_cookies, kFlagField, S::interface, K::flag},
};

// The I fields in the order their contents are checked after the parse.
constexpr const char *kIFieldKeys[] = {"I1", "I2", "I3", "I4", "I5"};

// Keys whose values never reach a log line.
constexpr const char *kMaskedKeys[] = {"PrivateKey", "PresharedKey", "HeaderProtectionKey", "Endpoint"};

const wg_key *key_named(std::string_view name) {
  for (const wg_key &key : kKeys)
    if (name == key.name) return &key;
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal port-range number without sign or blanks; leading zeros allowed.
bool parse_keepalive_number(std::string_view text, unsigned long *out) {
  if (!all_digits(text)) return false;
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > kPortMax) return false;
  }
  *out = value;
  return true;
}

// "off", one number 0..65535, or an ordered "low-high", in plain decimal.
bool normalise_keepalive(const std::string &value, std::string *out) {
  if (strcasecmp(value.c_str(), "off") == 0) {
    *out = "0";
    return true;
  }
  size_t dash = value.find('-');
  unsigned long low = 0, high = 0;
  if (dash == std::string::npos) {
    if (!parse_keepalive_number(value, &low)) return false;
    *out = std::to_string(low);
    return true;
  }
  if (!parse_keepalive_number(std::string_view(value).substr(0, dash), &low) ||
      !parse_keepalive_number(std::string_view(value).substr(dash + 1), &high) || high < low)
    return false;
  *out = std::to_string(low) + "-" + std::to_string(high);
  return true;
}

std::string cut_to(const std::string &value, size_t capacity) { return value.substr(0, capacity - 1); }

struct parse_state {
  wg_config *config;
  std::string *error;
  wg_section section = wg_section::none;
  bool header_seen = false;
  const wg_key *open_ifield = nullptr;  // an I field that continuation lines extend
  int line_number = 0;
  int content_lines = 0;
};

int fail(parse_state &st, const std::string &message) {
  *st.error = message;
  return -1;
}

// An unknown section reads no key.
bool key_read_in(const wg_key &key, wg_section section) {
  return section == wg_section::none || key.section == section;
}

void open_section(parse_state &st, const std::string &header) {
  if (!st.header_seen) *st.config = wg_config{};  // values before the first header are dropped
  st.header_seen = true;
  if (strcasecmp(header.c_str(), "[Interface]") == 0)
    st.section = wg_section::interface;
  else if (strcasecmp(header.c_str(), "[Peer]") == 0)
    st.section = wg_section::peer;
  else
    st.section = wg_section::unknown;
}

int store_value(parse_state &st, const wg_key &key, const std::string &value) {
  std::string &field = st.config->*key.field;
  switch (key.kind) {
    case wg_kind::text:
      field = cut_to(value, key.capacity);
      return 0;
    case wg_kind::keepalive:
      if (!normalise_keepalive(value, &field))
        return fail(st, str_format("Invalid PersistentKeepalive near line %d (expected off, 0-65535, or an ordered "
                                   "range)",
                                   st.line_number));
      return 0;
    case wg_kind::flag:
      if (wg_parse_flag(value, &field) != 0)
        return fail(st, str_format("Invalid AmneziaWG field %s near line %d (expected on/off or a number)", key.name,
                                   st.line_number));
      return 0;
    case wg_kind::ifield:
      field = cut_to(value, key.capacity);
      st.open_ifield = &key;
      return 0;
  }
  return 0;
}

int read_assignment(parse_state &st, const std::string &line, size_t eq) {
  std::string name = wg_trim_blanks(line.substr(0, eq));
  if (name.empty()) return fail(st, str_format("Malformed line %d: empty key before '='", st.line_number));
  const wg_key *key = key_named(name);
  if (!key || !key_read_in(*key, st.section)) return 0;
  return store_value(st, *key, wg_trim_blanks(line.substr(eq + 1)));
}

int continue_ifield(parse_state &st, const std::string &line) {
  if (!st.open_ifield) return fail(st, str_format("Malformed line %d: expected 'key = value'", st.line_number));
  std::string &field = st.config->*st.open_ifield->field;
  if (field.size() + line.size() >= st.open_ifield->capacity)
    return fail(st, str_format("Value for %s is too long near line %d", st.open_ifield->name, st.line_number));
  field += line;
  return 0;
}

int read_line(parse_state &st, std::string raw) {
  ++st.line_number;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsing line %d: %.100s", st.line_number, wg_mask_line(raw).c_str());
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (st.line_number == 1 && raw.compare(0, kBom.size(), kBom) == 0) raw.erase(0, kBom.size());
  std::string line = wg_trim_blanks(raw);
  if (!line.empty() && line[0] == '[') {
    st.open_ifield = nullptr;
    open_section(st, line);
    return 0;
  }
  if (line.empty() || line[0] == '#') {
    st.open_ifield = nullptr;
    return 0;
  }
  ++st.content_lines;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return continue_ifield(st, line);
  st.open_ifield = nullptr;
  return read_assignment(st, line, eq);
}

const char *shown(const std::string &value) { return value.empty() ? "(not set)" : value.c_str(); }

int check_parsed(parse_state &st) {
  const wg_config &c = *st.config;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d lines total", st.line_number);
  logger_log(LOG_LEVEL_DEBUG, kModule, "PrivateKey length: %zu", c.private_key.size());
  if (st.content_lines == 0) return fail(st, "Config is empty");
  if (c.private_key.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Missing required field: PrivateKey (parsed %d lines)", st.line_number);
    return fail(st, "Missing required field: PrivateKey");
  }
  for (const char *name : kIFieldKeys) {
    const std::string &value = c.*key_named(name)->field;
    if (value.empty() || wg_ifield_valid(value)) continue;
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid AmneziaWG I-field content in parsed config");
    return fail(st, std::string("Invalid AmneziaWG field ") + name);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully parsed WARP config");
  logger_log(LOG_LEVEL_DEBUG, kModule, "  Private Key: [%zu chars]", c.private_key.size());
  logger_log(LOG_LEVEL_DEBUG, kModule, "  Public Key:  %s", shown(c.public_key));
  logger_log(LOG_LEVEL_DEBUG, kModule, "  Address:     %s", shown(c.address));
  logger_log(LOG_LEVEL_DEBUG, kModule, "  Endpoint:    %s", c.endpoint.empty() ? "(not set)" : "[masked]");
  logger_log(LOG_LEVEL_DEBUG, kModule, "  MTU:         %s", shown(c.mtu));
  logger_log(LOG_LEVEL_DEBUG, kModule, "  Jc:          %s", shown(c.jc));
  return 0;
}

}  // namespace

size_t wg_config_key_capacity(const std::string &key) {
  const wg_key *k = key_named(key);
  return k ? k->capacity : 0;
}

int warp_config_parse(const char *text, wg_config *out, std::string *error) {
  std::string ignored;
  if (!error) error = &ignored;
  error->clear();
  if (!text || !out) {
    *error = "NULL parameters";
    return -1;
  }
  *out = wg_config{};
  std::string copy = text;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsing config, length: %zu", copy.size());
  logger_log(LOG_LEVEL_DEBUG, kModule, "First 200 chars: %.200s", wg_mask_config_text(copy, kMaskedPreviewSize).c_str());
  parse_state st{out, error};
  // Empty lines are never seen: line numbers count the non-empty ones.
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find('\n', start);
    if (end == std::string::npos) end = copy.size();
    if (end > start && read_line(st, copy.substr(start, end - start)) != 0) return -1;
    start = end + 1;
  }
  return check_parsed(st);
}

std::string wg_trim_blanks(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int wg_ifield_valid(const std::string &text) {
  if (text.empty() || text.size() >= kIField) return 0;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return 0;
  return 1;
}

int wg_key_valid(const std::string &text) {
  if (text.size() != kKeyTextLength || text.back() != '=') return 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return 0;
  }
  return 1;
}

int wg_address_list_valid(const std::string &text) {
  std::string copy = text.substr(0, kAddressListCopyMax);
  size_t start = 0;
  while (start <= copy.size()) {
    size_t comma = copy.find(',', start);
    if (comma == std::string::npos) comma = copy.size();
    std::string element = copy.substr(start, comma - start);
    size_t b = element.find_first_not_of(" \t"), e = element.find_last_not_of(" \t");
    element = b == std::string::npos ? std::string() : element.substr(b, e - b + 1);
    if (!element.empty()) {
      if (element.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string::npos) return 0;
      if (element.find_first_of(".:") == std::string::npos) return 0;
    }
    start = comma + 1;
  }
  return 1;
}

int wg_parse_flag(const std::string &value, std::string *out) {
  if (strcasecmp(value.c_str(), "on") == 0) {
    *out = "1";
    return 0;
  }
  if (strcasecmp(value.c_str(), "off") == 0) {
    *out = "0";
    return 0;
  }
  if (!all_digits(value)) return -1;
  *out = value.find_first_not_of('0') == std::string::npos ? "0" : "1";
  return 0;
}

std::string wg_mask_line(const std::string &line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  std::string key = wg_trim_blanks(line.substr(0, eq));
  for (const char *masked : kMaskedKeys)
    if (strcasecmp(key.c_str(), masked) == 0) return key + " = [masked]";
  return line;
}

std::string wg_mask_config_text(const std::string &text, size_t size) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (start > 0) out += '\n';
    out += wg_mask_line(text.substr(start, end - start));
    start = end + 1;
  }
  return size == 0 ? std::string() : out.substr(0, size - 1);
}
