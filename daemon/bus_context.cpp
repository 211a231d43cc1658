// The daemon's bus context (see bus_context.h).
#include "daemon/bus_context.h"

#include "platform/process_wide.h"

namespace {

struct bus_context_cell {
  ubus_context *ctx = nullptr;
};

bus_context_cell &cell() { return process_wide<bus_context_cell>(); }

}  // namespace

ubus_context *daemon_ubus_context() { return cell().ctx; }
void daemon_ubus_context_set(ubus_context *ctx) { cell().ctx = ctx; }
