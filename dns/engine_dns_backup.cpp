// The engine DNS backup and its restore (see engine_dns_backup.h).
#include "dns/engine_dns_backup.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "platform/uci_context.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kPackage = "kestrelix";
constexpr const char *kBackupKey = "engine_backup";

std::string engine_option(const char *option) {
  std::string value;
  if (kx_uci_get(kPackage, "engine", option, value) != 0) value.clear();
  return value;
}

bool filled(const char *text) { return text && *text; }

}  // namespace

int engine_dns_backup_read(engine_dns_backup *out) {
  engine_dns_backup backup;
  if (out) *out = backup;
  std::optional<std::string> text = runtime_state_get_dns_recovery_json(kBackupKey);
  if (!text) return 0;
  json_ptr doc = json_parse_object_strict(*text);
  if (!doc) {
    runtime_state_clear_engine_backup();
    logger_log(LOG_LEVEL_ERR, kModule, "Discarded invalid engine DNS backup");
    return 0;
  }
  auto take = [&](const char *key, std::string &value, bool &flag) {
    json_object *member = json_member(doc.get(), key);
    if (member && json_object_is_type(member, json_type_string)) {
      value = json_object_get_string(member);
      flag = true;
    }
  };
  take("bootstrap_dns_type", backup.bootstrap_type, backup.has_bootstrap_type);
  if (backup.has_bootstrap_type && !dns_type_is_valid(backup.bootstrap_type.c_str())) {
    backup.bootstrap_type.clear();
    backup.has_bootstrap_type = false;
  }
  take("bootstrap_dns_server", backup.bootstrap_server, backup.has_bootstrap_server);
  take("dns_type", backup.main_type, backup.has_main_type);
  take("dns_server", backup.main_server, backup.has_main_server);
  if (!backup.has_bootstrap_type && !backup.has_bootstrap_server && !backup.has_main_type &&
      !backup.has_main_server) {
    runtime_state_clear_engine_backup();
    logger_log(LOG_LEVEL_WARN, kModule, "Discarded empty engine DNS backup");
    return 0;
  }
  if (out) *out = backup;
  return 1;
}

int engine_dns_backup_ensure(const char *bootstrap_server, const char *main_server) {
  if (runtime_state_get_dns_recovery_json(kBackupKey)) {
    engine_dns_backup backup;
    if (engine_dns_backup_read(&backup)) {
      bool bootstrap_ok = !filled(bootstrap_server) || (backup.has_bootstrap_type && backup.has_bootstrap_server);
      bool main_ok = !filled(main_server) || backup.has_main_server;
      if (bootstrap_ok && main_ok) return 1;
      logger_log(LOG_LEVEL_ERR, kModule, "Existing engine DNS backup is incomplete for the pending UCI update");
      return 0;
    }
  }
  const std::string dir = env_path("/tmp/kestrelix");
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create %s for engine DNS backup", "/tmp/kestrelix");
    return 0;
  }
  if (!filled(bootstrap_server) && !filled(main_server)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Skipping engine DNS backup with empty values");
    return 0;
  }
  json_ptr backup(json_object_new_object());
  if (!backup) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate original engine DNS backup");
    return 0;
  }
  const std::string main_type = engine_option("dns_type");
  if (!main_type.empty()) json_object_object_add(backup.get(), "dns_type", json_object_new_string(main_type.c_str()));
  if (filled(bootstrap_server)) {
    std::string type = engine_option("bootstrap_dns_type");
    if (!dns_type_is_valid(type.c_str())) type = "udp";
    json_object_object_add(backup.get(), "bootstrap_dns_type", json_object_new_string(type.c_str()));
    json_object_object_add(backup.get(), "bootstrap_dns_server", json_object_new_string(bootstrap_server));
  }
  if (filled(main_server)) json_object_object_add(backup.get(), "dns_server", json_object_new_string(main_server));
  if (runtime_state_set_dns_recovery_json(kBackupKey, json_to_text(backup.get()).c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist original engine DNS backup");
    return 0;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Saved original engine DNS before auto-replace");
  return 1;
}

int kx_uci_revert_engine_option(const char *option) {
  if (!option || !kx_uci_valid_name(kPackage) || !kx_uci_valid_name("engine") || !kx_uci_valid_name(option))
    return -1;
  uci_context *ctx = kx_uci_get_context();
  char path[512];
  int n = snprintf(path, sizeof path, "%s.%s.%s", kPackage, "engine", option);
  if (!ctx || n < 0 || static_cast<size_t>(n) >= sizeof path) {
    logger_log(LOG_LEVEL_ERR, "uci_manager", "Failed to revert UCI option: %s", option);
    return -1;
  }
  uci_ptr ptr;
  if (uci_lookup(*ctx, ptr, path, true) != UCI_OK || uci_revert(*ctx, ptr) != UCI_OK) {
    logger_log(LOG_LEVEL_ERR, "uci_manager", "Failed to revert UCI option: %s", path);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, "uci_manager", "Reverted pending changes for option: %s", path);
  return 0;
}

int kx_uci_revert_engine_dns(bool include_bootstrap) {
  bool ok = kx_uci_revert_engine_option("dns_type") == 0;
  ok = kx_uci_revert_engine_option("dns_server") == 0 && ok;
  if (include_bootstrap) {
    ok = kx_uci_revert_engine_option("bootstrap_dns_type") == 0 && ok;
    ok = kx_uci_revert_engine_option("bootstrap_dns_server") == 0 && ok;
  }
  if (ok) return 1;
  kx_uci_discard(kPackage);
  return 0;
}

int engine_dns_restore_from_backup() {
  engine_dns_backup backup;
  if (!engine_dns_backup_read(&backup)) return 0;
  struct item {
    const char *option;
    bool present;
    const std::string &value;
  } items[] = {
      {"bootstrap_dns_type", backup.has_bootstrap_type, backup.bootstrap_type},
      {"bootstrap_dns_server", backup.has_bootstrap_server, backup.bootstrap_server},
      {"dns_type", backup.has_main_type, backup.main_type},
      {"dns_server", backup.has_main_server, backup.main_server},
  };
  std::string current[4];
  for (size_t i = 0; i < 4; ++i) current[i] = engine_option(items[i].option);
  bool changed = false, failed = false;
  for (size_t i = 0; i < 4; ++i) {
    if (!items[i].present || items[i].value == current[i]) continue;
    if (kx_uci_set(kPackage, "engine", items[i].option, items[i].value.c_str()) == 0)
      changed = true;
    else
      failed = true;
  }
  if (failed) {
    if (kx_uci_revert_engine_dns(true))
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to stage original engine DNS restore; discarded partial changes");
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to discard partially staged original engine DNS restore");
    return -1;
  }
  if (!changed) {
    runtime_state_clear_engine_backup();
    return 0;
  }
  if (kx_uci_commit(kPackage) != 0) {
    if (kx_uci_revert_engine_dns(true))
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Failed to restore original engine DNS from backup, rolled back changed DNS options");
    else
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Failed to restore original engine DNS from backup and roll back changed DNS options");
    return -1;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Restored original engine DNS from backup");
  runtime_state_clear_engine_backup();
  return 1;
}

int dns_bootstrap_override_drop() {
  bool present = false;
  {
    runtime_state_txn txn;
    if (!txn.ok()) return -1;
    present = runtime_state_dns_return_object("bootstrap", false) != nullptr;
  }
  if (!present) return 0;
  if (runtime_state_clear_bootstrap_return() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove temporary bootstrap DNS runtime override during rollback");
    return -1;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Removed temporary bootstrap DNS runtime override");
  return 1;
}

int dns_recovery_restore_original() {
  if (!dns_recovery_refresh_uci("restoring original DNS")) return -1;
  int dropped = 0;
  if (dns_recovery_mode_is_temporary()) dropped = dns_bootstrap_override_drop();
  int restored = engine_dns_restore_from_backup();
  if (dropped < 0 || restored < 0) return -1;
  return restored == 1 || dropped == 1 ? 1 : 0;
}

int dns_recovery_refresh_uci(const char *purpose) {
  int status = kx_uci_discard(kPackage);
  if (status == 0) return 1;
  logger_log(LOG_LEVEL_ERR, kModule, "DNS recovery could not refresh UCI before %s (status=%d)",
             purpose ? purpose : "", status);
  return 0;
}
