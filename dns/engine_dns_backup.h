// The engine DNS backup: the owner's engine DNS options (engine.dns_type,
// dns_server, bootstrap_dns_type, bootstrap_dns_server) saved in the runtime
// state (dns_recovery.engine_backup) before the first automatic replacement,
// never overwritten by a later one, and the restore from it. Also the UCI
// housekeeping every recovery pass needs: dropping the thread's cached
// package and reverting staged engine options.
#pragma once

#include <string>

struct engine_dns_backup {
  std::string bootstrap_type;  // counts only when a valid DNS type
  std::string bootstrap_server;
  std::string main_type;
  std::string main_server;
  bool has_bootstrap_type = false;
  bool has_bootstrap_server = false;
  bool has_main_type = false;
  bool has_main_server = false;
};

// 1 when a usable backup exists afterwards (the existing one, or one saved
// now from the current UCI values and the servers given), else 0.
int engine_dns_backup_ensure(const char *bootstrap_server, const char *main_server);
// 1 when the backup exists and holds at least one usable member; a backup
// that does not parse or holds nothing usable is deleted.
int engine_dns_backup_read(engine_dns_backup *out);
// 1 restored and committed, 0 nothing to do (an unneeded backup is dropped),
// -1 failed (staged changes reverted or discarded).
int engine_dns_restore_from_backup();
// Removes a temporary bootstrap return record: 1 removed, 0 none, -1 failed.
int dns_bootstrap_override_drop();
// Undoes automatic DNS changes (the temporary bootstrap record, then the
// engine backup): 1 restored something, 0 nothing to do, -1 failed.
int dns_recovery_restore_original();
// Drops the thread's cached copy of package kestrelix and its staged
// changes, so the next read comes from disk. 1, or 0 after logging.
int dns_recovery_refresh_uci(const char *purpose);
// Reverts the staged change of kestrelix.engine.<option>: 0 or -1.
int kx_uci_revert_engine_option(const char *option);
// Reverts dns_type and dns_server (and the bootstrap pair with the flag);
// 1 when every revert succeeded, else the package is discarded and 0.
int kx_uci_revert_engine_dns(bool include_bootstrap);
