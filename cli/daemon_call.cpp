// A command-line call to the running daemon (see daemon_call.h).
#include "cli/daemon_call.h"

#include "platform/ubus_client.h"

daemon_call_status cli_daemon_call(const char *method, const blob_attr *msg, int timeout_ms,
                                   function_ref<void(const blob_attr *reply)> on_reply) {
  ubus_context_ptr ctx(ubus_connect(nullptr));
  if (!ctx) return daemon_call_status::no_bus;
  uint32_t id = 0;
  if (ubus_lookup_id(ctx.get(), "kestrelix", &id) != UBUS_STATUS_OK) return daemon_call_status::not_registered;
  int rc = ubus_invoke(
      ctx.get(), id, method, msg,
      [&](ubus_request *, int, const blob_attr *reply) {
        if (on_reply && reply) on_reply(reply);
      },
      timeout_ms);
  return rc == UBUS_STATUS_OK ? daemon_call_status::ok : daemon_call_status::failed;
}
