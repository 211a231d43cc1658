// Staging a replacement DNS pair into the engine options of UCI package
// kestrelix: the owner's values are backed up first, both options of the
// pair are set without committing, and a failed step is reverted (or the
// whole package discarded) so a half-done change never survives. The
// operations come from a table so that tests can substitute recording ones.
#pragma once

struct dns_stage_ops {
  int (*ensure_backup)(void *ctx, const char *bootstrap_server, const char *main_server);
  int (*set_engine_option)(void *ctx, const char *option, const char *value);
  int (*commit)(void *ctx);
  int (*revert_option)(void *ctx, const char *option);
  int (*discard)(void *ctx);
  int (*drop_backup)(void *ctx);
};

// The daemon's operations: the engine DNS backup, staged kx_uci_set of
// kestrelix.engine.<option>, commit, option revert, package discard and the
// deletion of the backup.
const dns_stage_ops *dns_stage_default_ops();

constexpr int DNS_STAGE_MAIN = 0;
constexpr int DNS_STAGE_BOOTSTRAP = 1;

struct dns_stage_ctx {
  const dns_stage_ops *ops = nullptr;
  void *ctx = nullptr;
  int target = DNS_STAGE_MAIN;
  const char *backup_bootstrap_server = nullptr;
  const char *backup_main_server = nullptr;
  const char *type = nullptr;  // none: the type option stays
  const char *server = nullptr;
  int type_status = 0;
  int server_status = 0;
  int commit_status = 0;
};

int dns_stage_begin(dns_stage_ctx *stage);
// 0 when the type (when given) and the server were both set, else -1.
int dns_stage_set_pair(dns_stage_ctx *stage);
// Both reverts always attempted; a failed one discards the package, -1.
int dns_stage_revert_pair(dns_stage_ctx *stage);
int dns_stage_drop_backup(dns_stage_ctx *stage);
int dns_stage_commit(dns_stage_ctx *stage);

// Stages one pair (target DNS_STAGE_MAIN or DNS_STAGE_BOOTSTRAP) with the
// given operations (none: the daemon's). The server must be an IPv4 address
// with an optional port; a main type must be plain. 0 staged (the caller
// commits), -1 refused or failed and rolled back, -2 rollback failed.
int dns_stage_pair_with(const dns_stage_ops *ops, void *ctx, int target, const char *backup_bootstrap_server,
                        const char *backup_main_server, const char *type, const char *server);
int dns_stage_pair(int target, const char *backup_bootstrap_server, const char *backup_main_server, const char *type,
                   const char *server);
