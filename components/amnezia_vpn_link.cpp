// Amnezia vpn:// links: Base64URL of a 4-byte size header and a zlib stream
// of the JSON document that describes the server's containers.
#include "components/amnezia_vpn_link.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base64.h"
#include "core/bounded_inflate.h"

namespace {

constexpr std::string_view kLinkPrefix = "vpn://";
constexpr size_t kLinkMax = 65535;
constexpr size_t kDocumentMax = 65535;   // inflated JSON text
constexpr size_t kSizeHeaderBytes = 4;   // skipped, not checked: clients disagree on it
constexpr size_t kConfigMax = 65535;

// Result codes, shared by both entry points.
constexpr int VPN_LINK_BAD_PREFIX = -2;
constexpr int VPN_LINK_TOO_LARGE = -3;
constexpr int VPN_LINK_BAD_DATA = -4;
constexpr int VPN_LINK_NO_CONFIG = -5;

int fail(std::string *error, int code, const char *message) {
  if (error) *error = message;
  return code;
}

bool is_c_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
  return text;
}

// One zlib stream that ends exactly at the end of the input and inflates to
// 1..kDocumentMax bytes.
bool inflate_document(std::string_view packed, std::string *out) {
  std::string document;
  const inflate_result r = inflate_bounded(packed, inflate_wrap::zlib, kDocumentMax, &document);
  if (r.outcome != inflate_outcome::complete || r.rest != 0 || document.empty()) return false;
  *out = std::move(document);
  return true;
}

bool is_awg_container(const char *kind) {
  return strcmp(kind, "amnezia-awg") == 0 || strcmp(kind, "amnezia-awg2") == 0;
}

const char *string_member(json_object *object, const char *name) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, name, &value) || !json_object_is_type(value, json_type_string))
    return nullptr;
  return json_object_get_string(value);
}

// The AmneziaWG container the link prefers: the default one when it is an
// AmneziaWG container, else the first AmneziaWG container.
json_object *choose_awg_container(json_object *document) {
  json_object *containers = nullptr;
  if (!json_object_object_get_ex(document, "containers", &containers) ||
      !json_object_is_type(containers, json_type_array))
    return nullptr;
  const char *preferred = string_member(document, "defaultContainer");
  json_object *first = nullptr;
  for (size_t i = 0, n = json_object_array_length(containers); i < n; ++i) {
    json_object *container = json_object_array_get_idx(containers, i);
    if (!json_object_is_type(container, json_type_object)) continue;
    const char *kind = string_member(container, "container");
    if (!kind || !is_awg_container(kind)) continue;
    if (preferred && strcmp(kind, preferred) == 0) return container;
    if (!first) first = container;
  }
  return first;
}

// The key of a configuration line: the text before its first "=", leading
// blanks skipped and white space before the "=" ignored; none without "=".
std::string_view line_key(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && is_c_space(key.back())) key.remove_suffix(1);
  return key;
}

// The links carry DNS placeholders ("$PRIMARY_DNS") the router cannot use:
// every DNS line goes, every other line stays as written.
std::string without_dns_lines(std::string_view config) {
  std::string out;
  size_t start = 0;
  while (start < config.size()) {
    size_t end = config.find('\n', start);
    size_t next = end == std::string_view::npos ? config.size() : end + 1;
    std::string_view line = config.substr(start, next - start);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    std::string_view key = line_key(bare);
    if (!(key.size() == 3 && strncasecmp(key.data(), "DNS", 3) == 0)) out.append(line);
    start = next;
  }
  return out;
}

}  // namespace

json_ptr json_parse_exact(const char *text, size_t length) {
  if (!text || length == 0 || length > INT_MAX) return nullptr;
  std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), json_tokener_free);
  if (!tok) return nullptr;
  // The terminator lets the tokener finish a bare top-level number, which it
  // would otherwise wait to continue.
  std::string copy(text, length);
  json_ptr value(json_tokener_parse_ex(tok.get(), copy.c_str(), static_cast<int>(length) + 1));
  if (!value && json_tokener_get_error(tok.get()) != json_tokener_success) return nullptr;
  for (size_t i = json_tokener_get_parse_end(tok.get()); i < length; ++i)
    if (!isspace(static_cast<unsigned char>(copy[i]))) return nullptr;
  return value;
}

int amnezia_vpn_link_decode(const std::string &link, std::string *json_text, std::string *error) {
  if (json_text) json_text->clear();
  if (error) error->clear();
  std::string_view text = trimmed(link);
  if (text.size() > kLinkMax) return fail(error, VPN_LINK_TOO_LARGE, "Amnezia VPN link is too large");
  if (text.size() <= kLinkPrefix.size() || text.substr(0, kLinkPrefix.size()) != kLinkPrefix)
    return fail(error, VPN_LINK_BAD_PREFIX, "Invalid Amnezia VPN link prefix");
  std::optional<std::string> payload = base64_decode(text.substr(kLinkPrefix.size()));
  if (!payload || payload->size() <= kSizeHeaderBytes)
    return fail(error, VPN_LINK_BAD_DATA, "Invalid Base64URL data in Amnezia VPN link");
  std::string document;
  if (!inflate_document(std::string_view(*payload).substr(kSizeHeaderBytes), &document))
    return fail(error, VPN_LINK_BAD_DATA, "Failed to unpack Amnezia VPN link");
  if (json_text) *json_text = std::move(document);
  return 0;
}

int amnezia_vpn_link_to_config(const std::string &link, std::string *config, std::string *error) {
  if (config) config->clear();
  std::string text;
  int rc = amnezia_vpn_link_decode(link, &text, error);
  if (rc != 0) return rc;
  json_ptr document = json_parse_exact(text.data(), text.size());
  if (!document || !json_object_is_type(document.get(), json_type_object))
    return fail(error, VPN_LINK_BAD_DATA, "Invalid JSON in Amnezia VPN link");
  json_object *container = choose_awg_container(document.get());
  if (!container)
    return fail(error, VPN_LINK_NO_CONFIG, "Amnezia VPN link does not contain an embedded AmneziaWG configuration");
  json_object *awg = nullptr, *last_config = nullptr;
  if (!json_object_object_get_ex(container, "awg", &awg) || !json_object_is_type(awg, json_type_object) ||
      !json_object_object_get_ex(awg, "last_config", &last_config) ||
      !json_object_is_type(last_config, json_type_string))
    return fail(error, VPN_LINK_NO_CONFIG, "Amnezia VPN link has no embedded last_config");
  json_ptr inner = json_parse_exact(json_object_get_string(last_config),
                                    static_cast<size_t>(json_object_get_string_len(last_config)));
  if (!inner || !json_object_is_type(inner.get(), json_type_object))
    return fail(error, VPN_LINK_BAD_DATA, "Invalid last_config JSON in Amnezia VPN link");
  json_object *native = nullptr;
  if (!json_object_object_get_ex(inner.get(), "config", &native) || !json_object_is_type(native, json_type_string))
    return fail(error, VPN_LINK_NO_CONFIG, "Amnezia VPN last_config has no native config");
  std::string_view native_text(json_object_get_string(native), static_cast<size_t>(json_object_get_string_len(native)));
  if (native_text.empty() || native_text.size() > kConfigMax || native_text.find('\0') != std::string_view::npos)
    return fail(error, VPN_LINK_TOO_LARGE, "Embedded AmneziaWG config is invalid or too large");
  if (config) *config = without_dns_lines(native_text);
  return 0;
}
