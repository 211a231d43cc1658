// Amnezia vpn:// links. Exact JSON parsing is here; the link decoder itself
// is not part of this build yet.
#include "components/amnezia_vpn_link.h"

#include <cctype>
#include <climits>
#include <memory>

#include "core/unavailable.h"

namespace {
constexpr const char *kModule = "awg_configurator";
}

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

int amnezia_vpn_link_decode(const std::string &, std::string *json_text, std::string *error) {
  feature_unavailable(kModule, "vpn:// link decoding");
  if (json_text) json_text->clear();
  if (error) error->clear();
  return -1;
}

int amnezia_vpn_link_to_config(const std::string &, std::string *config, std::string *error) {
  feature_unavailable(kModule, "vpn:// link decoding");
  if (config) config->clear();
  if (error) error->clear();
  return -1;
}
