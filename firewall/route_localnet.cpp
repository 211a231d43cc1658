// The in-memory record relies on its callers' serialisation (the config apply
// lock, or start-up before the workers exist).
#include "firewall/route_localnet.h"

#include <cstring>

#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/sysctl.h"
#include "platform/process_wide.h"

namespace {
constexpr const char *kModule = "interface_monitor";
enum { PENDING_NONE = 0, PENDING_ENABLE = 1, PENDING_RESTORE = 2 };

struct localnet_state {
  int owners = 0;
  std::string baseline;
  bool captured = false;
  bool recovered = false;
};

localnet_state &state() { return process_wide<localnet_state>(); }

void forget() {
  state().owners = 0;
  state().baseline.clear();
  state().captured = false;
}

int record(int owners, int pending) {
  if (!state().captured) return -1;
  return runtime_state_set_route_localnet_record(owners, pending, state().baseline);
}

int read_switch(std::string &out) { return route_localnet_read_baseline(&out); }

// The recorded intent: 1 valid (fields set), 0 none, -1 invalid.
int load_record(int &owners, std::string &baseline, std::string &pending) {
  runtime_state_txn txn;
  if (!txn.ok()) return -1;
  json_object *routing = nullptr;
  if (!json_object_object_get_ex(txn.doc(), "routing", &routing)) return 0;
  if (!json_object_is_type(routing, json_type_object)) return -1;
  json_object *rec = nullptr;
  if (!json_object_object_get_ex(routing, "route_localnet", &rec)) return 0;
  json_object *o = nullptr, *b = nullptr, *p = nullptr;
  if (!json_object_is_type(rec, json_type_object) || !json_object_object_get_ex(rec, "owners", &o) ||
      !json_object_object_get_ex(rec, "baseline", &b) || !json_object_object_get_ex(rec, "pending", &p) ||
      !json_object_is_type(o, json_type_int) || !json_object_is_type(b, json_type_string) ||
      !json_object_is_type(p, json_type_string))
    return -1;
  int64_t ov = json_object_get_int64(o);
  if (ov < 0 || ov > 3) return -1;
  baseline = json_object_get_string(b);
  pending = json_object_get_string(p);
  if (baseline.empty() || baseline.size() > SYSCTL_BASELINE_MAX) return -1;
  if (pending != "none" && pending != "enable" && pending != "restore") return -1;
  owners = static_cast<int>(ov);
  return 1;
}

}  // namespace

const char *route_localnet_owner_name(int owner) { return owner == 2 ? "dns hijack" : "policy routing"; }

void route_localnet_state_reset() {
  forget();
  state().recovered = false;
}

int route_localnet_owners() { return state().owners; }

int route_localnet_baseline_get(std::string &out) {
  out.clear();
  if (!state().captured) return 0;
  out = state().baseline;
  return 1;
}

int route_localnet_recover_pending() {
  if (state().recovered) return 0;
  forget();
  int owners = 0;
  std::string baseline, pending;
  int r = load_record(owners, baseline, pending);
  if (r == 0) {
    state().recovered = true;
    return 0;
  }
  if (r < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid route_localnet runtime state; dropping it");
    if (runtime_state_clear_route_localnet() != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear invalid route_localnet runtime state");
      return -1;
    }
    forget();
    state().recovered = true;
    return 0;
  }
  state().owners = owners;
  state().baseline = baseline;
  state().captured = true;
  std::string now;
  if (pending == "enable") {
    if (read_switch(now) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to read route_localnet during pending enable recovery");
      forget();
      return -1;
    }
    if (now != "1" && sysctl_write(SYSCTL_ROUTE_LOCALNET_KEY, "1") != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to complete pending route_localnet enable recovery");
      forget();
      return -1;
    }
    if (record(state().owners, PENDING_NONE) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to finalize route_localnet enable recovery state");
  } else if (pending == "none") {
    if (state().owners == 0) {
      runtime_state_clear_route_localnet();
      forget();
    }
  } else {
    if (read_switch(now) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to read route_localnet during pending restore recovery");
      forget();
      return -1;
    }
    if (now != state().baseline && sysctl_write(SYSCTL_ROUTE_LOCALNET_KEY, state().baseline.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to complete pending route_localnet restore recovery");
      forget();
      return -1;
    }
    if (runtime_state_clear_route_localnet() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Pending route_localnet restore completed, but runtime state cleanup failed");
    forget();
  }
  state().recovered = true;
  return 0;
}

int route_localnet_acquire(int owner) {
  if (route_localnet_recover_pending() != 0) return -1;
  const char *name = route_localnet_owner_name(owner);
  if (state().owners & owner) return 0;
  if (state().owners != 0) {
    if (record(state().owners | owner, PENDING_NONE) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist route_localnet ownership for %s", name);
      return -1;
    }
    state().owners |= owner;
    return 0;
  }
  if (!state().captured) {
    if (read_switch(state().baseline) != 0 || state().baseline.empty()) {
      state().baseline.clear();
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to capture route_localnet baseline before enabling %s", name);
      return -1;
    }
    state().captured = true;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Captured route_localnet baseline: %s", state().baseline.c_str());
  }
  if (record(owner, PENDING_ENABLE) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist route_localnet enable intent for %s", name);
    forget();
    return -1;
  }
  if (sysctl_write(SYSCTL_ROUTE_LOCALNET_KEY, "1") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to enable route_localnet for %s", name);
    if (runtime_state_clear_route_localnet() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to roll back route_localnet runtime state after enable failure");
    forget();
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Enabled route_localnet for %s", name);
  state().owners = owner;
  if (record(owner, PENDING_NONE) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to finalize route_localnet state after enabling %s", name);
  return 0;
}

int route_localnet_release(int owner) {
  if (route_localnet_recover_pending() != 0) return -1;
  const char *name = route_localnet_owner_name(owner);
  if (!(state().owners & owner)) return 0;
  int remaining = state().owners & ~owner;
  if (remaining != 0) {
    if (record(remaining, PENDING_NONE) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist route_localnet release for %s", name);
      return -1;
    }
    state().owners = remaining;
    return 0;
  }
  if (!state().captured) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "route_localnet owners dropped to zero, but no baseline was captured; leaving current value unchanged");
    return -1;
  }
  if (record(0, PENDING_RESTORE) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist route_localnet restore intent for %s", name);
    return -1;
  }
  state().owners = 0;
  if (sysctl_write(SYSCTL_ROUTE_LOCALNET_KEY, state().baseline.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore route_localnet baseline to %s", state().baseline.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restored route_localnet baseline: %s", state().baseline.c_str());
  if (runtime_state_clear_route_localnet() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear route_localnet runtime state after restore");
  forget();
  return 0;
}
