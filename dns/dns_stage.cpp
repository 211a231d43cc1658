// Staging a DNS pair into the engine options (see dns_stage.h).
#include "dns/dns_stage.h"

#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/engine_dns_backup.h"

namespace {

constexpr const char *kModule = "health_monitor";

int op_ensure_backup(void *, const char *bootstrap_server, const char *main_server) {
  return engine_dns_backup_ensure(bootstrap_server, main_server) ? 0 : -1;
}
int op_set(void *, const char *option, const char *value) {
  return kx_uci_set("kestrelix", "engine", option, value) == 0 ? 0 : -1;
}
int op_commit(void *) { return kx_uci_commit("kestrelix") == 0 ? 0 : -1; }
int op_revert(void *, const char *option) { return kx_uci_revert_engine_option(option); }
int op_discard(void *) { return kx_uci_discard("kestrelix") == 0 ? 0 : -1; }
int op_drop_backup(void *) { return runtime_state_clear_engine_backup() == 0 ? 0 : -1; }

constexpr dns_stage_ops kDefaultOps = {op_ensure_backup, op_set, op_commit, op_revert, op_discard, op_drop_backup};

const char *type_option(const dns_stage_ctx *s) {
  return s->target == DNS_STAGE_BOOTSTRAP ? "bootstrap_dns_type" : "dns_type";
}
const char *server_option(const dns_stage_ctx *s) {
  return s->target == DNS_STAGE_BOOTSTRAP ? "bootstrap_dns_server" : "dns_server";
}

}  // namespace

const dns_stage_ops *dns_stage_default_ops() { return &kDefaultOps; }

int dns_stage_begin(dns_stage_ctx *s) {
  return s->ops->ensure_backup(s->ctx, s->backup_bootstrap_server, s->backup_main_server);
}

int dns_stage_set_pair(dns_stage_ctx *s) {
  s->type_status = s->type ? s->ops->set_engine_option(s->ctx, type_option(s), s->type) : 0;
  s->server_status = s->ops->set_engine_option(s->ctx, server_option(s), s->server);
  return s->type_status == 0 && s->server_status == 0 ? 0 : -1;
}

int dns_stage_revert_pair(dns_stage_ctx *s) {
  int type_rc = s->ops->revert_option(s->ctx, type_option(s));
  int server_rc = s->ops->revert_option(s->ctx, server_option(s));
  if (type_rc == 0 && server_rc == 0) return 0;
  s->ops->discard(s->ctx);
  return -1;
}

int dns_stage_drop_backup(dns_stage_ctx *s) { return s->ops->drop_backup(s->ctx); }

int dns_stage_commit(dns_stage_ctx *s) {
  s->commit_status = s->ops->commit(s->ctx);
  return s->commit_status;
}

int dns_stage_pair_with(const dns_stage_ops *ops, void *ctx, int target, const char *backup_bootstrap_server,
                        const char *backup_main_server, const char *type, const char *server) {
  const char *label = target == DNS_STAGE_BOOTSTRAP ? "bootstrap" : "main";
  const char *type_text = type ? type : "(unchanged)";
  const char *server_text = server ? server : "";
  bool type_ok = !type || (target == DNS_STAGE_BOOTSTRAP ? dns_type_is_valid(type) : dns_type_is_plain(type));
  if (!dns_parse_ipv4_server(server, nullptr, 0, nullptr) || !type_ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing to stage invalid %s DNS pair %s/%s", label, type_text, server_text);
    return -1;
  }
  dns_stage_ctx stage;
  stage.ops = ops ? ops : &kDefaultOps;
  stage.ctx = ctx;
  stage.target = target;
  stage.backup_bootstrap_server = backup_bootstrap_server;
  stage.backup_main_server = backup_main_server;
  stage.type = type;
  stage.server = server;
  if (dns_stage_begin(&stage) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stage %s DNS pair %s/%s (type_status=%d, server_status=%d)", label,
               type_text, server_text, stage.type_status, stage.server_status);
    return -1;
  }
  if (dns_stage_set_pair(&stage) == 0) return 0;
  if (dns_stage_revert_pair(&stage) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to roll back partially staged %s DNS update", label);
    return -2;
  }
  dns_stage_drop_backup(&stage);
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to stage %s DNS pair %s/%s (type_status=%d, server_status=%d)", label,
             type_text, server_text, stage.type_status, stage.server_status);
  return -1;
}

int dns_stage_pair(int target, const char *backup_bootstrap_server, const char *backup_main_server, const char *type,
                   const char *server) {
  return dns_stage_pair_with(nullptr, nullptr, target, backup_bootstrap_server, backup_main_server, type, server);
}
