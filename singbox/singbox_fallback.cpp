// Per-proxy sing-box fallback.
#include "singbox/singbox_fallback.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/section_pools.h"
#include "config/section_utils.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "engine/route_orchestrator.h"
#include "proxy/link_fields.h"
#include "singbox/member_outbounds.h"
#include "singbox/singbox_emit.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char kModule[] = "config_processes";

// Proxies sing-box would carry: its own outbound text, or routed to sing-box.
bool needs_singbox_check(const ProxyConfig *proxy) {
  if (!proxy) return false;
  if (!proxy->extra->raw_singbox_outbound.empty()) return true;
  return proxy->extra->raw_xray_outbound.empty() && proxy_orchestrator_route_is(proxy, ROUTE_SINGBOX);
}

bool check_proxy(const ProxyConfig *proxy, const std::string &tag, const char *section_name) {
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  const bool raw = !proxy->extra->raw_singbox_outbound.empty();
  if (!raw) proxy_orchestrator_build_route_plan(proxy, &plan);
  EmitResult result = singbox_emit_bridge_emit(proxy, &plan, tag.c_str(), true, section_name);
  bool ok = result.status == EMIT_EMITTED && result.outbound;
  // A raw outbound passes the emitter unchecked: it is checked here.
  if (ok && raw) ok = singbox_check_single_outbound(result.outbound.get());
  proxy_emit_result_release(&result);
  return ok;
}

bool check_json(const config_text &text, const std::string &tag, const char *label) {
  json_ptr outbound = singbox_sections_parse_outbound_json(text.has_value() ? text->c_str() : nullptr, tag.c_str(), label);
  return outbound && singbox_check_single_outbound(outbound.get());
}

// Checks a pool by position; a refused proxy is dropped and the next one
// moves into its place (and is checked under the same tag).
void check_pool(std::vector<ProxyConfigPtr> &pool, std::vector<std::string> *names, const std::string &prefix,
                const char *source_word, const section_record *section, bool skip_bridged, int *checked,
                int *removed) {
  // Once the daemon stops every check is refused: nothing is dropped for it.
  for (size_t i = 0; i < pool.size() && !daemon_shutdown_requested.load();) {
    ProxyConfig *proxy = pool[i].get();
    if (!proxy || (skip_bridged && proxy_xray_bridge_ready(proxy)) || !needs_singbox_check(proxy)) {
      ++i;
      continue;
    }
    const std::string tag = prefix + std::to_string(i + 1);
    if (check_proxy(proxy, tag, section->uci_name.c_str())) {
      ++*checked;
      ++i;
      continue;
    }
    const std::string label = proxy_describe_source(proxy, source_word, section->uci_name.c_str());
    logger_log(LOG_LEVEL_WARN, kModule, "%s: disabled by sing-box per-proxy fallback", label.c_str());
    pool.erase(pool.begin() + static_cast<long>(i));
    if (names && i < names->size()) names->erase(names->begin() + static_cast<long>(i));
    ++*removed;
  }
}

}  // namespace

int singbox_section_per_proxy_fallback(section_record *section, section_build &b, int *checked_out, int *removed_out) {
  int checked = 0, removed = 0;
  if (!section) return 0;
  const std::string id = section->uci_name.empty() ? "proxy" : section->uci_name;
  const std::string prefix = "sb_" + id + "_";
  const char *name = id.c_str();
  char label[512];

  // 1. Pool members.
  const bool had_pool = !b.parsed_proxies.empty();
  check_pool(b.parsed_proxies, &b.parsed_proxy_names, prefix, nullptr, section, false, &checked,
             &removed);
  if (had_pool && b.parsed_proxies.empty() && section->connection_type == SECTION_TYPE_PROXY) {
    // Nothing left to fall back to: the build must not parse the refused
    // link again.
    const config_text &type = section->proxy_config_type;
    if (text_is(type, "url") || text_is(type, "naive") || text_is(type, "mieru") || text_is(type, "snell") ||
        text_is(type, "sudoku"))
      section->proxy_string.reset();
    else if (text_is(type, "outbound"))
      section->outbound_json.reset();
  }

  // 2. Raw outbound.
  if (section->connection_type == SECTION_TYPE_PROXY && text_is(section->proxy_config_type, "outbound") &&
      text_set(section->outbound_json)) {
    std::snprintf(label, sizeof label, "Section %s raw outbound", name);
    if (check_json(section->outbound_json, prefix + "raw", label)) {
      ++checked;
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label);
      section->outbound_json.reset();
      ++removed;
    }
  }

  // 3. Chain.
  const bool proxy_chain = text_is(section->chain_type, "proxy");
  const std::string chain_kind = text_set(section->chain_proxy_type) ? *section->chain_proxy_type : "url";
  if (proxy_chain && b.chain_state == 0) {
    const std::string tag = prefix + "chain";
    if (chain_kind == "outbound" && text_set(section->chain_outbound_json)) {
      std::snprintf(label, sizeof label, "Section %s chain raw outbound", name);
      if (check_json(section->chain_outbound_json, tag, label)) {
        ++checked;
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label);
        b.chain_state = 2;
        b.chain_cause = std::string("chain_outbound_invalid");
        ++removed;
      }
    } else if (chain_kind == "url" && b.chain_outbound) {
      std::snprintf(label, sizeof label, "Section %s sing-box chain artifact", name);
      json_object *copy = nullptr;
      bool ok = json_object_deep_copy(b.chain_outbound.get(), &copy, nullptr) == 0 && copy &&
                json_object_is_type(copy, json_type_object);
      json_ptr held(copy);
      if (ok) {
        json_object_object_add(copy, "tag", json_object_new_string(tag.c_str()));
        ok = singbox_check_single_outbound(copy);
      }
      if (ok) {
        ++checked;
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label);
        b.chain_outbound.reset();
        b.chain_singbox_status = 2;
        b.chain_singbox_reason = "chain_sing_emit_invalid";
        ++removed;
      }
    } else if (chain_kind == "url") {
      ProxyConfig *proxy = b.chain_proxy_record.get();
      if (proxy && !proxy_xray_bridge_ready(proxy) && needs_singbox_check(proxy)) {
        if (check_proxy(proxy, tag, name)) {
          ++checked;
        } else {
          const std::string l = proxy_describe_source(proxy, "chain", name);
          logger_log(LOG_LEVEL_WARN, kModule, "%s: disabled by sing-box per-proxy fallback", l.c_str());
          b.chain_singbox_status = 2;
          b.chain_singbox_reason = "chain_sing_emit_invalid";
          ++removed;
        }
      }
    }
  }

  // 4. Failover backup.
  const bool proxy_failover = b.failover_enabled &&
                              (!text_set(section->failover_type) || text_is(section->failover_type, "proxy")) &&
                              text_set(section->failover_proxy_type);
  if (proxy_failover) {
    const std::string kind = *section->failover_proxy_type;
    const std::string tag = prefix + "failover";
    if (kind == "outbound" && text_set(section->failover_outbound_json)) {
      std::snprintf(label, sizeof label, "Section %s failover raw outbound", name);
      if (check_json(section->failover_outbound_json, tag, label)) {
        ++checked;
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "%s - failover disabled by sing-box per-proxy fallback", label);
        section_failover_mark_backup_unavailable(section, b);
        ++removed;
      }
    } else if (kind == "url" && needs_singbox_check(b.failover_proxy_record.get())) {
      ProxyConfig *proxy = b.failover_proxy_record.get();
      if (check_proxy(proxy, tag, name)) {
        ++checked;
      } else {
        const std::string l = proxy_describe_source(proxy, "failover", name);
        logger_log(LOG_LEVEL_WARN, kModule, "%s: failover disabled by sing-box per-proxy fallback", l.c_str());
        section_failover_mark_backup_unavailable(section, b);
        ++removed;
      }
    } else if (kind == "subscription") {
      check_pool(b.failover_proxy_records, nullptr, prefix + "failover_", "failover subscription", section,
                 true, &checked, &removed);
      if (b.failover_proxy_records.empty()) section_failover_mark_backup_unavailable(section, b);
    }
  }
  if (checked_out) *checked_out = checked;
  if (removed_out) *removed_out = removed;
  return removed > 0 ? 1 : 0;
}
