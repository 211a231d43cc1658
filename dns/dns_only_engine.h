// The engine steps of a DNS-only run: the engine started on the live
// configuration with its DNS runtime recorded, and the way back to the
// previous runtime from a snapshot of the live 10-dns.json.
#pragma once

struct config_record;

// Starts the engine, waits for it (its TPROXY listener on `readiness_port`)
// and records the applied runtime; 0 or -1.
int dns_only_start_engine(const config_record *config, int readiness_port);
// The snapshot back over the live 10-dns.json and the previous runtime
// restarted; 0 or -1.
int dns_only_rollback(const char *snapshot_path, const config_record *config, int readiness_port);
