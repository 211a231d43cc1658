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

constexpr const char *kModule = "config_processes";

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

// One section's fallback: its candidates' tags and what the checks found.
struct fallback_run {
  const section_record *section;
  section_build &b;
  std::string id;      // the section's name, "proxy" without one
  std::string prefix;  // of the tags the candidates are checked under
  int checked = 0, removed = 0;

  fallback_run(const section_record *s, section_build &build)
      : section(s), b(build), id(s->uci_name.empty() ? "proxy" : s->uci_name), prefix("sb_" + id + "_") {}
  const char *name() const { return id.c_str(); }
  // Counts a check's outcome; the caller switches a refused candidate off.
  bool count(bool ok) {
    ++(ok ? checked : removed);
    return ok;
  }
};

// "Section <name> <what>", as long as a log label may be.
std::string candidate_label(const char *name, const char *what) {
  char label[512];
  std::snprintf(label, sizeof label, "Section %s %s", name, what);
  return label;
}

void check_pool_members(fallback_run &r) {
  const section_record *section = r.section;
  const bool had_pool = !r.b.parsed_proxies.empty();
  check_pool(r.b.parsed_proxies, &r.b.parsed_proxy_names, r.prefix, nullptr, section, false, &r.checked, &r.removed);
  if (!had_pool || !r.b.parsed_proxies.empty() || section->connection_type != SECTION_TYPE_PROXY) return;
  // Nothing left to fall back to: the build must not parse the refused
  // link again.
  const config_text &type = section->proxy_config_type;
  if (text_is(type, "url") || text_is(type, "naive") || text_is(type, "mieru") || text_is(type, "snell") ||
      text_is(type, "sudoku"))
    r.b.own_link_refused = true;
  else if (text_is(type, "outbound"))
    r.b.own_outbound_json_refused = true;
}

void check_raw_outbound(fallback_run &r) {
  const section_record *section = r.section;
  const config_text &outbound_json = section_own_outbound_json(section, r.b);
  if (section->connection_type != SECTION_TYPE_PROXY || !text_is(section->proxy_config_type, "outbound") ||
      !text_set(outbound_json))
    return;
  const std::string label = candidate_label(r.name(), "raw outbound");
  if (r.count(check_json(outbound_json, r.prefix + "raw", label.c_str()))) return;
  logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label.c_str());
  r.b.own_outbound_json_refused = true;
}

void check_chain_raw_outbound(fallback_run &r, const std::string &tag) {
  const std::string label = candidate_label(r.name(), "chain raw outbound");
  if (r.count(check_json(r.section->chain_outbound_json, tag, label.c_str()))) return;
  logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label.c_str());
  r.b.chain_state = 2;
  r.b.chain_cause = std::string("chain_outbound_invalid");
}

// The chain's prepared sing-box outbound, checked as a copy under the tag.
bool chain_artifact_passes(const section_build &b, const std::string &tag) {
  json_object *copy = nullptr;
  bool ok = json_object_deep_copy(b.chain_outbound.get(), &copy, nullptr) == 0 && copy &&
            json_object_is_type(copy, json_type_object);
  json_ptr held(copy);
  if (!ok) return false;
  json_object_object_add(copy, "tag", json_object_new_string(tag.c_str()));
  return singbox_check_single_outbound(copy);
}

void mark_chain_emit_invalid(section_build &b) {
  b.chain_singbox_status = 2;
  b.chain_singbox_reason = "chain_sing_emit_invalid";
}

void check_chain_artifact(fallback_run &r, const std::string &tag) {
  const std::string label = candidate_label(r.name(), "sing-box chain artifact");
  if (r.count(chain_artifact_passes(r.b, tag))) return;
  logger_log(LOG_LEVEL_WARN, kModule, "%s - disabled by sing-box per-proxy fallback", label.c_str());
  r.b.chain_outbound.reset();
  mark_chain_emit_invalid(r.b);
}

void check_chain_url(fallback_run &r, const std::string &tag) {
  ProxyConfig *proxy = r.b.chain_proxy_record.get();
  if (!proxy || proxy_xray_bridge_ready(proxy) || !needs_singbox_check(proxy)) return;
  if (r.count(check_proxy(proxy, tag, r.name()))) return;
  const std::string l = proxy_describe_source(proxy, "chain", r.name());
  logger_log(LOG_LEVEL_WARN, kModule, "%s: disabled by sing-box per-proxy fallback", l.c_str());
  mark_chain_emit_invalid(r.b);
}

void check_chain(fallback_run &r) {
  const section_record *section = r.section;
  if (!text_is(section->chain_type, "proxy") || r.b.chain_state != 0) return;
  const std::string chain_kind = text_set(section->chain_proxy_type) ? *section->chain_proxy_type : "url";
  const std::string tag = r.prefix + "chain";
  if (chain_kind == "outbound" && text_set(section->chain_outbound_json)) check_chain_raw_outbound(r, tag);
  else if (chain_kind == "url" && r.b.chain_outbound) check_chain_artifact(r, tag);
  else if (chain_kind == "url") check_chain_url(r, tag);
}

void check_failover_raw_outbound(fallback_run &r, const std::string &tag) {
  const std::string label = candidate_label(r.name(), "failover raw outbound");
  if (r.count(check_json(r.section->failover_outbound_json, tag, label.c_str()))) return;
  logger_log(LOG_LEVEL_WARN, kModule, "%s - failover disabled by sing-box per-proxy fallback", label.c_str());
  section_failover_mark_backup_unavailable(r.section, r.b);
}

void check_failover_url(fallback_run &r, const std::string &tag) {
  ProxyConfig *proxy = r.b.failover_proxy_record.get();
  if (r.count(check_proxy(proxy, tag, r.name()))) return;
  const std::string l = proxy_describe_source(proxy, "failover", r.name());
  logger_log(LOG_LEVEL_WARN, kModule, "%s: failover disabled by sing-box per-proxy fallback", l.c_str());
  section_failover_mark_backup_unavailable(r.section, r.b);
}

void check_failover_pool(fallback_run &r) {
  check_pool(r.b.failover_proxy_records, nullptr, r.prefix + "failover_", "failover subscription", r.section, true,
             &r.checked, &r.removed);
  if (r.b.failover_proxy_records.empty()) section_failover_mark_backup_unavailable(r.section, r.b);
}

void check_failover(fallback_run &r) {
  const section_record *section = r.section;
  const bool proxy_failover = r.b.failover_enabled &&
                              (!text_set(section->failover_type) || text_is(section->failover_type, "proxy")) &&
                              text_set(section->failover_proxy_type);
  if (!proxy_failover) return;
  const std::string kind = *section->failover_proxy_type;
  const std::string tag = r.prefix + "failover";
  if (kind == "outbound" && text_set(section->failover_outbound_json)) check_failover_raw_outbound(r, tag);
  else if (kind == "url" && needs_singbox_check(r.b.failover_proxy_record.get())) check_failover_url(r, tag);
  else if (kind == "subscription") check_failover_pool(r);
}

}  // namespace

int singbox_section_per_proxy_fallback(const section_record *section, section_build &b, int *checked_out, int *removed_out) {
  if (!section) return 0;
  fallback_run r(section, b);
  check_pool_members(r);
  check_raw_outbound(r);
  check_chain(r);
  check_failover(r);
  if (checked_out) *checked_out = r.checked;
  if (removed_out) *removed_out = r.removed;
  return r.removed > 0 ? 1 : 0;
}
