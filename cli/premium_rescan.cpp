// The Premium rescan request (see premium_rescan.h).
#include "cli/premium_rescan.h"

#include "cli/daemon_call.h"
#include "platform/blobmsg.h"

void cli_request_premium_rescan(const std::string &iface) {
  blob_buf msg;
  blobmsg_buf_init(&msg);
  if (!iface.empty()) blobmsg_add_string(&msg, "interface", iface.c_str());
  cli_daemon_call("premium_refresh_rescan", msg.head(), 1000, nullptr);
}
