// The bus object's methods. The object is published with an empty table for
// now, so every call is answered "method not found"; no method can defer a
// request, so no get_logs queue exists to close.
#include "daemon/ubus_methods.h"

#include "platform/ubus_client.h"

const ubus_method *daemon_ubus_methods(int *count) {
  if (count) *count = 0;
  return nullptr;
}

void ubus_log_requests_close() {}
