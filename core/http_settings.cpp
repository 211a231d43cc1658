// Settings of the HTTP client (see http_settings.h).
#include "core/http_settings.h"

#include <cstring>

#include "core/uci_access.h"

namespace {

// The value of kestrelix.settings.<option>; false when it cannot be read.
bool setting_get(const char *option, std::string &out) {
  out.clear();
  return kx_uci_get("kestrelix", "settings", option, out) == 0;
}

std::string base_setting(const char *option, const char *fallback) {
  std::string value;
  if (!setting_get(option, value) ||
      (value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0) ||
      value.find_first_of(" \t\r\n?#") != std::string::npos)
    value = fallback;
  while (value.size() > 8 && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::string http_setting_api_primary_base() { return base_setting("api_base", KX_API_PRIMARY_BASE); }

std::string http_setting_api_fallback_base() { return base_setting("api_fallback_base", KX_API_FALLBACK_BASE); }

bool http_setting_api_v2() {
  std::string value;
  if (!setting_get("api", value)) return true;
  return value == "v2";
}

bool http_lists_tls_insecure() {
  std::string value;
  return setting_get("lists_tls_insecure", value) && value == "1";
}
