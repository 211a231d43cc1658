// The connections the stand-in relays, as its Clash API reports and closes
// them: each relay registers itself with the two sockets it copies between,
// adds the bytes it moved in each direction and leaves when it ends. Totals
// keep counting past the end of a connection, as the engine's do.
#pragma once

#include <cstdint>
#include <string>

#include "relay.h"

// A new relay between the client's socket and the upstream one; its id.
uint64_t connection_register(int client, int upstream, const relayed_connection &conn);
// Bytes moved from the client (upload) or to it (download).
void connection_count(uint64_t id, int64_t upload, int64_t download);
// The relay ended (before its sockets are closed).
void connection_unregister(uint64_t id);
// Closes the relay's two sockets for reading and writing, so both peers see
// the end; id 0 closes every relay. Unknown ids are ignored.
void connection_close(uint64_t id);
// {"connections":[...],"downloadTotal":N,"memory":N,"uploadTotal":N}
std::string connections_json(int64_t memory);
// Totals since start, for the traffic stream.
void connection_totals(int64_t *upload, int64_t *download);
