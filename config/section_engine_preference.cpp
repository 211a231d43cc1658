// force_singbox / force_xray per proxy and the force_xray chain conflict.
#include "config/section_engine_preference.h"

#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/proxy_config.h"

namespace {

constexpr const char *kModule = "section_proxy_runtime";

void disable_for_conflict(const section_record *section, section_build &b, const ProxyConfig *proxy) {
  if (b.runtime_disabled) return;
  std::string label = proxy_describe_source(proxy, nullptr, section->uci_name.c_str());
  const char *type = proxy ? proxy_type_name(proxy->type) : "unknown";
  logger_log(LOG_LEVEL_WARN, kModule,
             "%s: force_xray with chain_proxy_type=outbound conflicts with Xray-compatible proxy type %s; section "
             "will be disabled for this apply",
             label.c_str(), type ? type : "unknown");
  section_disable_for_apply(b, "force_xray_outbound_incompatible");
}

bool is_socks(const ProxyConfig *p) {
  return p->type == PROXY_TYPE_SOCKS || p->type == PROXY_TYPE_SOCKS4 || p->type == PROXY_TYPE_SOCKS4A ||
         p->type == PROXY_TYPE_SOCKS5;
}

}  // namespace

int section_force_xray_outbound_conflict(const section_record *section) {
  return section && section->force_xray && !section->force_singbox && text_is(section->chain_type, "proxy") &&
                 text_is(section->chain_proxy_type, "outbound")
             ? 1
             : 0;
}

int section_proxy_runtime_apply_force_singbox(const section_record *section, ProxyConfig *proxy) {
  if (section && proxy && section->force_singbox) {
    proxy->force_singbox = true;
    proxy->force_xray = false;
  }
  return 1;
}

void section_proxy_runtime_apply_force_xray(const section_record *section, section_build &b, ProxyConfig *proxy) {
  if (!section || !proxy || !section->force_xray || section->force_singbox) return;
  if (is_socks(proxy)) {
    proxy->force_xray = false;
    return;
  }
  if (section_force_xray_outbound_conflict(section) && !section_is_subscription_pool(section, b)) {
    disable_for_conflict(section, b, proxy);
    return;
  }
  proxy->force_xray = true;
}

void section_proxy_runtime_check_subscription_force_xray(const section_record *section, section_build &b) {
  if (!section || !section_is_subscription_pool(section, b) || !section_force_xray_outbound_conflict(section) ||
      b.runtime_disabled)
    return;
  for (const ProxyConfigPtr &proxy : b.parsed_proxies)
    if (proxy && proxy->force_xray) {
      disable_for_conflict(section, b, proxy.get());
      return;
    }
}
