// The command line's transport snapshot (see transport_snapshot.h).
#include "cli/transport_snapshot.h"

#include "cli/daemon_call.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "platform/blobmsg.h"

namespace {
constexpr const char *kModule = "debug_cli";
constexpr int kTimeoutMs = 2000;
}  // namespace

void debug_cli_transport_snapshot_cb(cli_transport_snapshot *snapshot, const blob_attr *reply) {
  if (!snapshot || !reply) return;
  enum { STATE, PROXY_URL, COUNT };
  static const blobmsg_policy kPolicy[COUNT] = {{"state", BLOBMSG_TYPE_STRING}, {"proxy_url", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[COUNT] = {};
  blobmsg_parse(kPolicy, COUNT, tb, blob_data(reply), blob_len(reply));
  int state = 0;
  if (!tb[STATE] || !http_transport_state_from_id(blobmsg_get_string(tb[STATE]), &state)) return;
  snapshot->state = state;
  if (tb[PROXY_URL]) snapshot->proxy_url = std::string(blobmsg_get_string(tb[PROXY_URL])).substr(0, HTTP_TRANSPORT_DETAIL_MAX);
  snapshot->valid = true;
}

void cli_transport_snapshot_take() {
  cli_transport_snapshot snapshot;
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  daemon_call_status status = cli_daemon_call("http_transport", nullptr, kTimeoutMs, [&](const blob_attr *reply) {
    debug_cli_transport_snapshot_cb(&snapshot, reply);
  });
  switch (status) {
    case daemon_call_status::no_bus:
      logger_log(LOG_LEVEL_DEBUG, kModule, "Daemon transport snapshot unavailable; CLI uses direct transport");
      return;
    case daemon_call_status::not_registered:
      logger_log(LOG_LEVEL_DEBUG, kModule, "Kestrelix daemon is not registered; CLI uses direct transport");
      return;
    case daemon_call_status::ok:
      if (snapshot.valid) {
        http_transport_set_state_detail(snapshot.state, snapshot.proxy_url.c_str());
        logger_log(LOG_LEVEL_DEBUG, kModule, "CLI transport snapshot: %s", http_transport_state_label(snapshot.state));
        return;
      }
      break;
    case daemon_call_status::failed:
      break;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Kestrelix daemon transport snapshot request failed; CLI uses direct transport only");
}
