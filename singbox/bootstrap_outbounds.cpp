// Merged bootstrap runtime of the main configuration.
#include "singbox/bootstrap_outbounds.h"

#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/unavailable.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char kGen[] = "singbox_gen";
singbox_bootstrap_snapshot_fn g_snapshot = nullptr;

}  // namespace

void singbox_bootstrap_snapshot_install(singbox_bootstrap_snapshot_fn fn) { g_snapshot = fn; }

singbox_bootstrap_snapshot singbox_bootstrap_current() { return g_snapshot ? g_snapshot() : singbox_bootstrap_snapshot{}; }

std::string singbox_bootstrap_dns_resolver(const config_record *config, const singbox_bootstrap_snapshot &snapshot) {
  if (!config || !snapshot.active) return "";
  if (snapshot.mode == 2) return "bootstrap-runtime-dns";
  if (snapshot.mode != 1) return "";
  const char *type = text_set(config->dns_type) ? config->dns_type->c_str() : "udp";
  const std::string main_detour = text_set(config->dns_main_outbound) ? "section" : SING_BOX_DIRECT_OUT_TAG;
  const std::string bootstrap_detour = text_set(config->dns_bootstrap_outbound) ? "section" : SING_BOX_DIRECT_OUT_TAG;
  if (dns_detour_needed(type, bootstrap_detour.c_str(), main_detour.c_str())) return "endpoint-dns";
  if (dns_type_is_encrypted(type)) return "bootstrap-dns";
  return "dns-main";
}

int singbox_gen_add_merged_bootstrap_runtime(singbox_config *doc, const config_record *config,
                                             const std::vector<bool> &built) {
  const singbox_bootstrap_snapshot snapshot = singbox_bootstrap_current();
  if (!doc || !config || !snapshot.active) return 0;
  if (sing_box_cm_get_outbound(doc, "bootstrap")) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime tag bootstrap already exists in outbounds[]");
    return -1;
  }
  if (snapshot.mode == 2) {
    // The detached whitelist section is not handed to this build yet.
    feature_unavailable("singbox_gen", "merged whitelist bootstrap runtime");
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime whitelist mode has no section snapshot");
    return -1;
  }
  if (snapshot.mode != 1) return 0;
  const section_record *selected = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < config->sections.size(); ++i) {
    const section_record *s = config->sections[i].get();
    if (s && s->enabled && !snapshot.section.empty() && s->uci_name == snapshot.section) {
      selected = s;
      index = i;
      break;
    }
  }
  const char *name = snapshot.section.empty() ? "(unknown)" : snapshot.section.c_str();
  if (!selected) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s is missing in current config", name);
    return -1;
  }
  if (index >= built.size() || !built[index]) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s was not built into current runtime", name);
    return -1;
  }
  std::string member;
  const std::string main_tag = selected->uci_name + "__main";
  if (section_failover_active(selected) && sing_box_cm_get_outbound(doc, main_tag.c_str())) member = main_tag;
  else if (const char *tag = section_get_outbound_tag(selected)) member = tag;
  if (member.empty() || !sing_box_cm_get_outbound(doc, member.c_str())) {
    logger_log(LOG_LEVEL_ERR, kGen, "Bootstrap runtime selected section %s has no usable runtime outbound tag", name);
    return -1;
  }
  json_ptr members(json_object_new_array());
  json_object_array_add(members.get(), json_object_new_string(member.c_str()));
  if (sing_box_cm_add_selector_outbound_full(doc, "bootstrap", std::move(members), member.c_str(), false) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add merged bootstrap selector for section %s", name);
    return -1;
  }
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "inbound", json_object_new_string("bootstrap-in"));
  if (sing_box_cm_add_mixed_inbound(doc, "bootstrap-in", SINGBOX_BOOTSTRAP_PORT) != 0) {
    logger_log(LOG_LEVEL_ERR, "sing_box_facade", "Failed to add mixed inbound");
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize bootstrap mixed inbound on port %d", SINGBOX_BOOTSTRAP_PORT);
    return -1;
  }
  if (sing_box_cm_add_route_rule(doc, std::move(rule), "bootstrap") < 0) {
    logger_log(LOG_LEVEL_ERR, "sing_box_facade", "Failed to add route rule");
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to materialize bootstrap mixed inbound on port %d", SINGBOX_BOOTSTRAP_PORT);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, "sing_box_facade", "Added mixed inbound and route rule: tag=%s, listen=%s:%d, outbound=%s",
             "bootstrap-in", SING_BOX_MIXED_LISTEN, SINGBOX_BOOTSTRAP_PORT, "bootstrap");
  logger_log(LOG_LEVEL_INFO, kGen, "Merged bootstrap runtime is active on %s (mode=%s)", "socks5://127.0.0.2:19999",
             "via_section");
  return 0;
}
