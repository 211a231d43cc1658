// The command line's view of the HTTP transport: a process started next to a
// running daemon reaches the network the way the daemon does.
#pragma once

// Sets the process transport state to direct, then imports the daemon's
// snapshot when the daemon answers on the bus.
void cli_transport_snapshot_take();
