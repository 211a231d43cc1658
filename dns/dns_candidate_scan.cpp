// The candidate scan record (see dns_candidate_scan.h).
#include "dns/dns_candidate_scan.h"

#include <cstring>

#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/runtime_state.h"

void dns_candidate_scan_record(const char *side, int checked, const char *result, const char *type,
                               const char *server) {
  if (!side || (strcmp(side, "main") != 0 && strcmp(side, "bootstrap") != 0) || checked < 0 || !result || !*result)
    return;
  runtime_state_txn txn;
  json_object *scan = txn.ok() ? json_get_or_add_object(runtime_state_dns_recovery(true), "candidate_scan", true)
                               : nullptr;
  if (!scan) return;
  json_object *record = json_object_new_object();
  json_object_object_add(record, "checked", json_object_new_int(checked));
  json_object_object_add(record, "result", json_object_new_string(result));
  json_object_object_add(record, "at", json_object_new_int64(env_wall_time()));
  if (type && *type) json_object_object_add(record, "type", json_object_new_string(type));
  if (server && *server) json_object_object_add(record, "server", json_object_new_string(server));
  json_object_object_add(scan, side, record);
  txn.save();
}
