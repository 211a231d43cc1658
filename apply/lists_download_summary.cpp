// One-line summaries of the list download policy, read from
// kestrelix.settings (see lists_download_summary.h).
#include "apply/lists_download_summary.h"

#include <strings.h>
#include <cstring>
#include <unistd.h>

#include "apply/bootstrap_policy.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/string_utils.h"
#include "core/uci_access.h"

namespace {

std::string setting(const char *option, const char *fallback) {
  std::string value;
  if (kx_uci_get("kestrelix", "settings", option, value) != 0) return fallback;
  return value;
}

const char *whitelist_source(const std::string &proxy) {
  static const char *const kSubscriptionSchemes[] = {"http://", "https://", "happ://", "v2raytun://", "incy://"};
  if (proxy.empty()) return access(env_path("/etc/init.d/opera-proxy").c_str(), F_OK) == 0 ? "opera proxy" : "disabled";
  for (const char *scheme : kSubscriptionSchemes)
    if (strncasecmp(proxy.c_str(), scheme, std::strlen(scheme)) == 0) return "subscription";
  return "proxy";
}

}  // namespace

std::string lists_download_route_summary() {
  if (setting("download_lists_via_proxy", "0") != "1") return "direct";
  std::string section = setting("download_lists_via_proxy_section", "");
  return section.empty() ? "via section (auto)" : ("via section " + section).substr(0, 127);
}

std::string lists_failure_mode_summary() {
  return ("failure_mode=" + setting("lists_failure_mode", "continue")).substr(0, 255);
}

std::string lists_download_fallback_summary() {
  if (!bootstrap_policy_configured() || setting("download_lists_via_proxy", "0") == "1") return "disabled";
  if (setting("auto_fallback_source", "url") == "section") {
    std::string section = setting("auto_fallback_section", "");
    return ("mode=section (" + (section.empty() ? std::string("auto") : section) + ")").substr(0, 255);
  }
  if (!bootstrap_whitelist_configured()) return "disabled";
  std::string type = setting("whitelist_bootstrap_dns_type", "");
  if (!dns_type_is_valid(type.c_str())) type = "udp";
  std::string server = setting("whitelist_bootstrap_dns_server", "");
  if (server.empty()) server = "77.88.8.8";
  const char *route = setting("whitelist_bootstrap_dns_via_whitelist", "0") == "1" ? " via whitelist" : " direct";
  return str_format("mode=whitelist (%s), bootstrap_dns=%s/%s%s", whitelist_source(setting("whitelist_proxy", "")),
                    type.c_str(), server.c_str(), route)
      .substr(0, 255);
}
