// The probe plan of a runtime DNS fallback group: one entry per usable
// candidate of the group, each with a fixed probe port, and its JSON form.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/json_ptr.h"
#include "singbox/singbox_runtime_view.h"

constexpr int DNS_FALLBACK_PROBE_PORT_BASE = 11300;
constexpr int DNS_FALLBACK_PROBE_PORT_LAST = 11459;
constexpr size_t DNS_FALLBACK_PLAN_MAX = 160;
constexpr const char *DNS_FALLBACK_PROBE_LISTEN = "127.0.0.51";

enum dns_fallback_probe_status : int32_t {
  DNS_PROBE_NOT_PROBED = -1,
  DNS_PROBE_NO_ANSWER = 0,
  DNS_PROBE_ANSWERED = 1,
};

struct dns_fallback_probe_entry {
  singbox_dns_server_info server;
  int32_t probe_port = 0;
  bool probe_inbound = false;
  int32_t status = DNS_PROBE_NOT_PROBED;
  int32_t latency_ms = -1;
  int fd = -1;
  timespec sent_at{};
};

// Fills entries (up to capacity) for the group; the excluded tag and names
// that are not strings or empty use no position. The number filled.
size_t cli_diagnostics_dns_fallback_plan(const singbox_runtime_view *view, const char *group_tag,
                                         const char *excluded_tag, bool check_inbounds,
                                         dns_fallback_probe_entry *entries, size_t capacity);
// The plan of the section's runtime DNS group as JSON (no inbound check);
// none without one.
json_ptr cli_diagnostics_dns_fallback_plan_json(const singbox_runtime_view *view, const char *section);
json_ptr cli_diagnostics_dns_fallback_entries_json(const dns_fallback_probe_entry *entries, size_t count);
// The member as an int, 0 when the object or member is missing.
int json_get_int_member(json_object *obj, const char *key);
