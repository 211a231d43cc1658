// The command line's view of the HTTP transport: a process started next to a
// running daemon reaches the network the way the daemon does.
#pragma once

#include <string>

#include "platform/blob.h"

struct cli_transport_snapshot {
  bool valid = false;
  int state = 0;
  std::string proxy_url;  // at most 255 characters
};

// Reads the reply of the daemon's `http_transport` method into the snapshot;
// leaves it untouched when the reply has no known state.
void debug_cli_transport_snapshot_cb(cli_transport_snapshot *snapshot, const blob_attr *reply);

// Sets the process transport state to direct, then imports the daemon's
// snapshot when the daemon answers on the bus.
void cli_transport_snapshot_take();
