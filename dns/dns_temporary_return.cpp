// Temporary DNS recovery's way back (see dns_temporary_return.h).
#include "dns/dns_temporary_return.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "config/config_loader.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_main_cycle.h"
#include "dns/dns_only_engine.h"
#include "dns/dns_only_patch.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_causes.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"

namespace {

constexpr const char *kHealth = "health_monitor";
constexpr const char *kModule = "dns_recovery";

bool answers(const char *listener) {
  char answer[64];
  return dns_probe_via_listener(listener, 53, answer, sizeof answer, nullptr, 0) == 0 && answer[0];
}

std::string engine_option(const char *option) {
  std::string value;
  if (kx_uci_get("kestrelix", "engine", option, value) != 0) value.clear();
  return value;
}


struct records {
  dns_main_return_t main;
  dns_bootstrap_return_t bootstrap;
  bool has_main = false;
  bool has_bootstrap = false;
};

bool read_records(records *r) {
  runtime_state_txn txn;
  if (!txn.ok()) return false;
  r->has_main = runtime_state_read_main_return_locked(&r->main) == 1;
  r->has_bootstrap = runtime_state_read_bootstrap_return_locked(&r->bootstrap) == 1;
  return true;
}

void copy_fields(json_object *target, json_object *source, const char *resolver, const char *detour) {
  dns_server_copy_fields(target, source, resolver, detour);
}

// The entry with the tag, created as a copy of the template (with the
// detour, when given) when missing.
json_object *ensure(json_object *servers, const char *tag, json_object *templ, const char *detour) {
  bool ok = false;
  return dns_patch_ensure_server_detour(servers, tag, templ, detour, &ok);
}

// Stamps "fallback_active"/"return_failed" and logs the outcome.
int fail(records &r, int result) {
  if (!dns_return_set_phase(&r.main, r.has_main, &r.bootstrap, r.has_bootstrap, "fallback_active", "return_failed"))
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return failure state could not be persisted");
  if (result == -2)
    logger_log(LOG_LEVEL_ERR, kModule,
               "Temporary DNS return failed and fallback restoration was not confirmed; full rebuild required");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return failed; active fallback preserved");
  return result;
}

int cancel(records &r) {
  logger_log(LOG_LEVEL_WARN, kModule, "Temporary DNS return cancelled after manual DNS configuration change");
  if (runtime_state_clear_dns_returns(r.has_main, r.has_bootstrap) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return state could not be cleared after manual configuration change");
    return -1;
  }
  runtime_state_clear_main_cycle();
  return 0;
}

// The files of one return run, removed whatever the outcome.
struct run_files {
  std::string stage, snapshot;
  ~run_files() {
    if (!snapshot.empty()) unlink(snapshot.c_str());
    if (!stage.empty()) fs_remove_tree(stage.c_str());
  }
};

bool reload_and_record(const config_record *config, int readiness_port) {
  return dns_engine_reload(config, readiness_port) == 0 && dns_recovery_record_applied_runtime() == 1;
}

// Step 13: the snapshot back, hot reload, else a restart.
int rollback(const std::string &snapshot, const config_record *config, int readiness_port) {
  if (file_copy_atomic(snapshot.c_str(), dns_live_dns_file().c_str(), 0600) != 0) return -2;
  dns_recovery_forget_applied_runtime();
  if (reload_and_record(config, readiness_port)) return -1;
  return dns_only_rollback(snapshot.c_str(), config, readiness_port) == 0 ? -1 : -2;
}

}  // namespace

int dns_return_matches_config(const dns_main_return_t *m, bool main_present, const dns_bootstrap_return_t *b,
                              bool bootstrap_present) {
  if (main_present) {
    std::string type = engine_option("dns_type");
    if (type.empty()) type = "doh";
    std::string server = engine_option("dns_server");
    if (server.empty()) server = dns_default_server(type.c_str());
    if (type != m->original_type || !dns_specs_equal(type.c_str(), server.c_str(), m->original_server.c_str()))
      return 0;
  }
  if (bootstrap_present) {
    char type[DNS_TYPE_SIZE];
    dns_bootstrap_type_configured(type);
    std::string server = engine_option("bootstrap_dns_server");
    if (!dns_parse_ipv4_server(server.c_str(), nullptr, 0, nullptr)) server = DNS_DEFAULT_BOOTSTRAP_SERVER;
    if (b->original_type != type || b->original_server != server) return 0;
  }
  return 1;
}

int dns_return_set_phase(dns_main_return_t *m, bool main_present, dns_bootstrap_return_t *b, bool bootstrap_present,
                         const char *phase, const char *result) {
  const int64_t now = env_wall_time();
  dns_main_return_t new_main = main_present ? *m : dns_main_return_t{};
  dns_bootstrap_return_t new_boot = bootstrap_present ? *b : dns_bootstrap_return_t{};
  new_main.phase = new_boot.phase = phase;
  new_main.last_probe_at = new_boot.last_probe_at = now;
  new_main.last_probe_result = new_boot.last_probe_result = result;
  if (runtime_state_swap_dns_returns(main_present ? m : nullptr, main_present ? &new_main : nullptr,
                                     bootstrap_present ? b : nullptr, bootstrap_present ? &new_boot : nullptr) != 0)
    return 0;
  if (main_present) *m = new_main;
  if (bootstrap_present) *b = new_boot;
  return 1;
}

void dns_recovery_process_return() {
  records r;
  if (!read_records(&r)) {
    logger_log(LOG_LEVEL_ERR, kHealth, "Temporary DNS Recovery return state could not be read");
    return;
  }
  if (!dns_recovery_enabled() || (!r.has_main && !r.has_bootstrap)) return;
  if ((r.has_main && r.main.phase == "return_applying") || (r.has_bootstrap && r.bootstrap.phase == "return_applying"))
    return;
  const bool need_bootstrap = r.has_bootstrap || (r.has_main && dns_type_is_encrypted(r.main.original_type.c_str()));
  const bool bootstrap_ok = !need_bootstrap || answers("127.0.0.46");
  const bool main_ok = !r.has_main || (bootstrap_ok && answers("127.0.0.47"));
  dns_main_return_t main = r.main, new_main = r.main;
  dns_bootstrap_return_t boot = r.bootstrap, new_boot = r.bootstrap;
  const int64_t now = env_wall_time();
  new_main.last_probe_at = new_boot.last_probe_at = now;
  new_main.last_probe_result = main_ok ? "ok" : bootstrap_ok ? "main_failed" : "bootstrap_failed";
  new_main.phase = main_ok ? "original_probe_ok" : "fallback_active";
  new_boot.last_probe_result = bootstrap_ok ? "ok" : "failed";
  new_boot.phase = bootstrap_ok ? "original_probe_ok" : "fallback_active";
  const int rc = runtime_state_swap_dns_returns(r.has_main ? &main : nullptr, r.has_main ? &new_main : nullptr,
                                                r.has_bootstrap ? &boot : nullptr, r.has_bootstrap ? &new_boot : nullptr);
  if (rc == 0 && bootstrap_ok && main_ok) {
    logger_log(LOG_LEVEL_INFO, kHealth, "Temporary DNS Recovery original profile passed isolated health probe; return queued");
    dns_recovery_request(DNS_CAUSE_RETURN);
  } else if (rc == 0) {
    logger_log(LOG_LEVEL_DEBUG, kHealth, "Temporary DNS Recovery original profile is still unavailable (bootstrap=%s main=%s)",
               bootstrap_ok ? "ok" : "failed", main_ok ? "ok" : "failed");
  } else if (rc > 0) {
    logger_log(LOG_LEVEL_DEBUG, kHealth, "Temporary DNS Recovery original probe result was superseded by a newer return state");
  } else {
    logger_log(LOG_LEVEL_ERR, kHealth, "Temporary DNS Recovery original probe result could not be persisted");
  }
}

int dns_return_build_document(const char *live_path, const char *staged_path, bool m, bool b) {
  if (!m && !b) return -1;
  std::optional<std::string> text = file_read_all(live_path);
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *servers = json_member(json_member(doc.get(), "dns"), "servers");
  if (!servers || !json_object_is_type(servers, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return rejected: invalid live DNS document");
    return -1;
  }
  bool ok = false;
  json_object *original_main = dns_patch_find_tag(servers, "dns-original-main", m, &ok);
  if (!ok) return -1;
  json_object *original_boot = dns_patch_find_tag(servers, "dns-original-bootstrap", b, &ok);
  if (!ok) return -1;
  const bool needs_bootstrap = m && dns_server_needs_resolver(original_main);
  if (m) {
    if (needs_bootstrap && !original_boot) {
      logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return rejected: original encrypted DNS has no bootstrap profile");
      return -1;
    }
    json_object *main = dns_patch_find_tag(servers, "dns-main", true, &ok);
    if (!ok) return -1;
    json_object *direct = dns_patch_find_tag(servers, "dns-main-health-direct", true, &ok);
    if (!ok) return -1;
    if (dns_server_copy_fields(main, original_main, needs_bootstrap ? "bootstrap-dns" : "", nullptr) != 0 ||
        dns_server_copy_fields(direct, original_main, needs_bootstrap ? "bootstrap-health-direct" : "", "direct-out") != 0)
      return -1;
  }
  if (b || needs_bootstrap) {
    if (!original_boot) return -1;
    json_object *boot = ensure(servers, "bootstrap-dns", original_boot, nullptr);
    json_object *direct = ensure(servers, "bootstrap-health-direct", original_boot, "direct-out");
    if (!boot || !direct) return -1;
    copy_fields(boot, original_boot, nullptr, nullptr);
    copy_fields(direct, original_boot, nullptr, "direct-out");
  }
  const bool plain_main_alone = m && !b && !needs_bootstrap;
  if (plain_main_alone) {
    for (const char *tag : {"bootstrap-dns", "bootstrap-health-direct"}) {
      json_object *entry = dns_patch_find_tag(servers, tag, false, &ok);
      if (!ok) return -1;
      if (entry) copy_fields(entry, original_main, nullptr, strcmp(tag, "bootstrap-dns") == 0 ? nullptr : "direct-out");
    }
  }
  json_object *endpoint = dns_patch_find_tag(servers, "endpoint-dns", false, &ok);
  if (!ok) return -1;
  if (endpoint) {
    json_object *source = plain_main_alone ? original_main : original_boot;
    if (!source || dns_server_copy_fields(endpoint, source, nullptr, "direct-out") != 0) return -1;
  }
  // 0600 like every split file: a server text may carry a private profile
  // id. A text the memory refused stages nothing.
  const std::string out = json_to_text(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (out.empty()) return -1;
  return file_write_atomic(staged_path, out, 0600) == 0 ? 0 : -1;
}

int dns_live_tproxy_port(int *port) {
  std::optional<std::string> text = file_read_all(env_path(std::string(SINGBOX_CONFIG_DIR) + "/20-inbounds.json").c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *inbounds = json_member(doc.get(), "inbounds");
  if (!inbounds || !json_object_is_type(inbounds, json_type_array)) return 0;
  int found = 0, value = 0;
  for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
    json_object *inbound = json_object_array_get_idx(inbounds, i);
    const char *tag = json_get_string(inbound, "tag");
    if (!tag || strcmp(tag, "tproxy-in") != 0) continue;
    ++found;
    json_object *p = json_member(inbound, "listen_port");
    value = p && json_object_is_type(p, json_type_int) ? json_object_get_int(p) : 0;
  }
  if (found != 1 || value < 1 || value > 65535) return 0;
  if (port) *port = value;
  return 1;
}

int dns_recovery_return_run() {
  records r;
  if (!read_records(&r)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return state could not be read");
    return -1;
  }
  if (!r.has_main && !r.has_bootstrap) return 0;
  if ((r.has_main && r.main.phase != "original_probe_ok") ||
      (r.has_bootstrap && r.bootstrap.phase != "original_probe_ok"))
    return 0;
  if (!dns_return_matches_config(&r.main, r.has_main, &r.bootstrap, r.has_bootstrap)) return cancel(r);
  if (!dns_return_set_phase(&r.main, r.has_main, &r.bootstrap, r.has_bootstrap, "return_applying", "ok")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return state could not be persisted");
    return -1;
  }
  run_files files;
  config_record_ptr config = config_load_from_uci();
  std::string stage = env_path("/tmp/kestrelix/dns-return.XXXXXX");
  if (!config || !mkdtemp(stage.data())) return fail(r, -1);
  files.stage = stage;
  const std::string staged = stage + "/10-dns.json";
  if (fs_copy_tree(env_path(SINGBOX_CONFIG_DIR).c_str(), stage.c_str(), false, nullptr) != 0 ||
      dns_return_build_document(dns_live_dns_file().c_str(), staged.c_str(), r.has_main, r.has_bootstrap) != 0 ||
      dns_engine_check_config(stage.c_str(), "Temporary DNS return") != 0)
    return fail(r, -1);
  if (!dns_return_matches_config(&r.main, r.has_main, &r.bootstrap, r.has_bootstrap)) return cancel(r);
  int port = 0;
  if (!dns_live_tproxy_port(&port)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return cannot identify the live tproxy readiness port");
    return fail(r, -1);
  }
  std::string snapshot = env_path("/tmp/kestrelix/dns-return-live.XXXXXX");
  int fd = mkstemp(snapshot.data());
  if (fd < 0) return fail(r, -1);
  close(fd);
  files.snapshot = snapshot;
  // 0600 like every split file: a server text may carry a private profile id.
  if (file_copy(dns_live_dns_file().c_str(), snapshot.c_str()) != 0 ||
      file_copy_atomic(staged.c_str(), dns_live_dns_file().c_str(), 0600) != 0)
    return fail(r, -1);
  dns_recovery_forget_applied_runtime();
  bool returned = reload_and_record(config.get(), port);
  if (returned) {
    const int levels = (r.has_bootstrap || (r.has_main && dns_type_is_encrypted(r.main.original_type.c_str()))) ? 3 : 2;
    dns_runtime_probe_result result;
    returned = dns_runtime_probe(levels, &result) == 1 && dns_recovery_attribute_health_result(&result) == 1;
  }
  if (returned && runtime_state_clear_dns_returns(r.has_main, r.has_bootstrap) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary DNS return succeeded but its runtime state could not be cleared");
    returned = false;
  }
  if (!returned) return fail(r, rollback(snapshot, config.get(), port));
  runtime_state_clear_main_cycle();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, false);
  runtime_state_clear_engine_backup();
  logger_log(LOG_LEVEL_WARN, kModule, "Temporary DNS Recovery returned to the configured DNS profile");
  return 0;
}
