// The notification broker is not part of this build yet: it never starts,
// so events have nowhere to go.
#include "daemon/notification_broker.h"

#include "core/unavailable.h"

int notification_broker_start(ubus_context *) {
  feature_unavailable("notification_events", "the notification broker");
  return -1;
}

void notification_broker_stop() {}

void notification_broker_connection_lost() {}

void notification_broker_set_context(ubus_context *) {}
