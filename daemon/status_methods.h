// The read-only methods of the bus object `kestrelix`: daemon status, system
// and component information, helper services, applied outbounds, the status
// document, HTTP transport, DHCP leases, nft table, custom inbounds, DSCP
// capture, lists caches and the system log (deferred to a worker).
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "apply/bootstrap_runtime.h"
#include "daemon/ubus_reply.h"
#include "health/status_document.h"
#include "platform/json_ptr.h"
#include "platform/ubus_message.h"

KX_UBUS_HANDLER(ubus_handle_status);
KX_UBUS_HANDLER(ubus_handle_system_info);
KX_UBUS_HANDLER(ubus_handle_check_installed);
KX_UBUS_HANDLER(ubus_handle_notification_transport);
KX_UBUS_HANDLER(ubus_handle_services_status);
KX_UBUS_HANDLER(ubus_handle_transports);
KX_UBUS_HANDLER(ubus_handle_http_transport);
KX_UBUS_HANDLER(ubus_handle_section_status);
KX_UBUS_HANDLER(ubus_handle_singbox_status);
KX_UBUS_HANDLER(ubus_handle_xray_status);
// The leases of /tmp/dhcp.leases, read up to the room of one reply: a file
// past it is answered with the leases that fit and "truncated": true.
KX_UBUS_HANDLER(ubus_handle_dhcp_leases);
constexpr size_t DHCP_LEASES_MAX = UBUS_MAX_MSGLEN - 4096;
KX_UBUS_HANDLER(ubus_handle_nft_tables);
KX_UBUS_HANDLER(ubus_handle_custom_inbounds_status);
KX_UBUS_HANDLER(ubus_handle_dscp_capture_start);
KX_UBUS_HANDLER(ubus_handle_dscp_capture_stop);
KX_UBUS_HANDLER(ubus_handle_dscp_capture_status);
// get_logs runs on workers of its own, each with a 256 KiB buffer and a
// logread: this many at once, past it "busy".
KX_UBUS_HANDLER(ubus_handle_get_logs);
constexpr size_t GET_LOGS_WORKERS_MAX = 4;
// The stop: every get_logs request under way is answered "daemon is stopping".
void ubus_log_requests_close();

// The helper services of services_status, in the order of their flags.
enum {
  SERVICE_NEED_XRAY,
  SERVICE_NEED_TRUSTTUNNEL,
  SERVICE_NEED_OPENFLUX,
  SERVICE_NEED_NAIVE,
  SERVICE_NEED_FPTN,
  SERVICE_NEED_OPERA,
  SERVICE_NEED_ZAPRET2,
  SERVICE_NEED_COUNT
};
struct services_needs {
  bool flag[SERVICE_NEED_COUNT] = {};
};
// needed: the configuration's enabled sections, the applied runtime's needs
// and the bootstrap runtime's xray; configured: the configuration alone;
// applied: the status document's `_globals` while the runtime is applied,
// and the bootstrap runtime's xray. zapret2 is never needed.
struct services_need_flags {
  services_needs needed, configured, applied;
};
services_need_flags services_status_need_flags(bool runtime_applied, const bootstrap_runtime_helper_view &bootstrap);
// Whether the applied runtime is in force: its status document exists, the
// daemon's main sing-box runs, and no empty or invalid configuration is
// pending a retry.
bool services_runtime_applied();

// The component versions cache as an object (pruned first), or none.
json_ptr component_versions_read();
// The member's string, "" when the object or member is missing.
const char *json_get_string_or_empty(json_object *obj, const char *key);
// 1 when the path is non-empty and executable.
int path_is_executable(const char *path);
// The custom inbounds of the fragment directory: {ok, custom_config_dir,
// count, entries}.
json_ptr custom_inbounds_collect(const std::string &dir);
// The patterns of get_logs for the engine's logging options, in order.
std::vector<std::string> get_logs_patterns();
// What one get_logs worker read: the last lines matching the patterns, or a
// failure (-1), with `allocated` false when the memory for the text was
// refused.
struct get_logs_result {
  int result = 0;
  bool allocated = true;
  std::string text;
};
get_logs_result get_logs_read(const std::vector<std::string> &patterns);
// The reply of one request: ok and logs, with error between them on failure.
void get_logs_reply(const get_logs_result &read, blob_buf *b);
