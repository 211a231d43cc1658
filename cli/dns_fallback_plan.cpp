// The probe plan of a runtime DNS fallback group (see dns_fallback_plan.h).
#include "cli/dns_fallback_plan.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/diagnostics_common.h"
#include "config/section_utils.h"
#include "core/json_helpers.h"
#include "core/string_utils.h"

namespace {

constexpr const char *kProbeInboundTag = "dns-fallback-main-probe-%zu";

// The probe inbound of a position listens where the plan expects it.
bool probe_inbound_present(const singbox_runtime_view *view, size_t position, int port) {
  json_object *inbound =
      singbox_json_find_tagged(singbox_runtime_get_array(view, "inbounds"), str_format(kProbeInboundTag, position + 1).c_str());
  const char *listen = json_get_string(inbound, "listen");
  json_object *listen_port = json_member(inbound, "listen_port");
  return listen && strcmp(listen, DNS_FALLBACK_PROBE_LISTEN) == 0 && listen_port &&
         json_object_is_type(listen_port, json_type_int) && json_object_get_int(listen_port) == port;
}

}  // namespace

size_t cli_diagnostics_dns_fallback_plan(const singbox_runtime_view *view, const char *group_tag,
                                         const char *excluded_tag, bool check_inbounds,
                                         dns_fallback_probe_entry *entries, size_t capacity) {
  if (!view || !entries || !group_tag || !*group_tag || !excluded_tag || !*excluded_tag) return 0;
  json_object *group = singbox_json_find_tagged(singbox_config_dns_array(view, "servers"), group_tag);
  const char *type = json_get_string(group, "type");
  json_object *servers = json_member(group, "servers");
  if (!type || strcmp(type, "fallback") != 0 || !json_object_is_type(servers, json_type_array)) return 0;
  size_t filled = 0, position = 0;
  for (size_t i = 0; i < json_object_array_length(servers); ++i) {
    json_object *name = json_object_array_get_idx(servers, i);
    if (!json_object_is_type(name, json_type_string)) continue;
    const char *tag = json_object_get_string(name);
    if (!*tag || strcmp(tag, excluded_tag) == 0) continue;
    if (position >= capacity || DNS_FALLBACK_PROBE_PORT_BASE + position > DNS_FALLBACK_PROBE_PORT_LAST) break;
    // The position stays taken by a name that does not resolve, so every
    // candidate keeps its probe port whatever happens to the others.
    const size_t pos = position++;
    singbox_dns_server_info info;
    if (!singbox_runtime_get_dns_server(view, tag, &info) || !info.found) continue;
    dns_fallback_probe_entry &e = entries[filled++];
    e = dns_fallback_probe_entry{};
    e.server = info;
    e.probe_port = DNS_FALLBACK_PROBE_PORT_BASE + static_cast<int32_t>(pos);
    if (check_inbounds) e.probe_inbound = probe_inbound_present(view, pos, e.probe_port);
  }
  return filled;
}

json_ptr cli_diagnostics_dns_fallback_entries_json(const dns_fallback_probe_entry *entries, size_t count) {
  json_ptr array(json_object_new_array());
  if (!array) return nullptr;
  for (size_t i = 0; entries && i < count; ++i) {
    const dns_fallback_probe_entry &e = entries[i];
    json_object *o = json_object_new_object();
    if (!o) continue;
    json_object_object_add(o, "type", json_object_new_string(cli_diagnostics_dns_kind(e.server.type.c_str()).c_str()));
    json_object_object_add(o, "server", json_object_new_string(e.server.server.c_str()));
    json_object_object_add(o, "server_port", json_object_new_int(e.server.server_port));
    json_object_object_add(o, "path", json_object_new_string(e.server.path.c_str()));
    json_object_object_add(o, "detour", json_object_new_string(e.server.detour.c_str()));
    json_object_object_add(o, "status", json_object_new_int(e.status));
    json_object_object_add(o, "latency_ms", json_object_new_int(e.latency_ms));
    json_object_array_add(array.get(), o);
  }
  return array;
}

json_ptr cli_diagnostics_dns_fallback_plan_json(const singbox_runtime_view *view, const char *section) {
  if (!section || !*section) return nullptr;
  char dns_tag[128] = {0};
  section_format_dns_tag(section, dns_tag, sizeof dns_tag);
  if (!*dns_tag) return nullptr;
  const std::string group = std::string(dns_tag).append("-runtime").substr(0, 159);
  std::vector<dns_fallback_probe_entry> entries(DNS_FALLBACK_PLAN_MAX);
  size_t n = cli_diagnostics_dns_fallback_plan(view, group.c_str(), dns_tag, false, entries.data(), entries.size());
  return n > 0 ? cli_diagnostics_dns_fallback_entries_json(entries.data(), n) : nullptr;
}

int json_get_int_member(json_object *obj, const char *key) {
  json_object *m = json_member(obj, key);
  return m ? json_object_get_int(m) : 0;
}
