// Checking DNS servers and bootstrap DNS recovery (see dns_bootstrap_recovery.h).
#include "dns/dns_bootstrap_recovery.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/dns_servers.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_bootstrap_probe.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_candidate_scan.h"
#include "dns/dns_effective.h"
#include "dns/dns_endpoints.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_stage.h"
#include "dns/engine_dns_backup.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kFallback = "77.88.8.8";
constexpr const char *kLastGood = "last_good_bootstrap";
constexpr const char *kProbe = DNS_BOOTSTRAP_PROBE_LISTEN;

bool answers(const char *listener, int port) {
  char answer[64];
  return dns_probe_via_listener(listener, port, answer, sizeof answer, nullptr, 0) == 0 && answer[0];
}

bool live_engine() { return dns_engine_running() > 0 && dns_runtime_info_available(); }

std::string engine_option(const char *option) {
  std::string value;
  if (kx_uci_get("kestrelix", "engine", option, value) != 0) value.clear();
  return value;
}

bool valid_ipv4_server(const char *text) { return text && dns_parse_ipv4_server(text, nullptr, 0, nullptr); }

std::optional<std::pair<std::string, std::string>> last_good() {
  std::optional<std::string> text = runtime_state_get_dns_recovery_json(kLastGood);
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  const char *type = json_get_string(doc.get(), "type"), *server = json_get_string(doc.get(), "server");
  if (!type || !server || !dns_type_is_plain(type) || !*server) return std::nullopt;
  return std::make_pair(std::string(type), std::string(server));
}

// The callers' bootstrap server buffer; a candidate longer than that is
// never selected, so a copy never cuts a server name short.
constexpr size_t kBootstrapServerSize = 128;

bool fits_bootstrap_server(const char *s) { return strlen(s) < kBootstrapServerSize; }

void copy_pair(char *type, char *server, const char *t, const char *s) {
  snprintf(type, DNS_TYPE_SIZE, "%s", t);
  const size_t n = strnlen(s, kBootstrapServerSize - 1);
  memcpy(server, s, n);
  server[n] = '\0';
}

// The probe engine of a selection, stopped whatever the outcome.
struct probe_engine {
  dns_temp_singbox engine;
  bool started = false;
  ~probe_engine() {
    if (started) dns_temp_singbox_cleanup(&engine);
  }
};

}  // namespace

int dns_candidates_find(const dns_candidate *candidates, size_t count, const char *type, const char *server) {
  if (!dns_type_is_valid(type) || !server || !*server) return -1;
  for (size_t i = 0; i < count; ++i)
    if (dns_candidate_matches(&candidates[i], type, server)) return static_cast<int>(i);
  return -1;
}

void dns_last_good_bootstrap_remember(const char *type, const char *server) {
  if (!dns_type_is_plain(type) || !server || !*server) return;
  std::optional<std::pair<std::string, std::string>> stored = last_good();
  if (stored && stored->first == type && stored->second == server) return;
  json_ptr doc(json_object_new_object());
  json_object_object_add(doc.get(), "type", json_object_new_string(type));
  json_object_object_add(doc.get(), "server", json_object_new_string(server));
  runtime_state_set_dns_recovery_json(kLastGood, json_to_text(doc.get()).c_str());
}

int dns_startup_bootstrap_select(const char *main_type, const char *main_server, char *type, char *server,
                                 bool *configured) {
  if (configured) *configured = false;
  const bool live = live_engine();
  std::vector<dns_candidate> candidates(DNS_BOOTSTRAP_CANDIDATE_MAX);
  candidates.resize(dns_recovery_bootstrap_candidates(candidates.data()));
  char t0[DNS_TYPE_SIZE], s0[128];
  dns_bootstrap_configured_pair(t0, s0);
  const int c_pos = dns_candidates_find(candidates.data(), candidates.size(), t0, s0);

  // The probe engine's directory has one user at a time.
  std::unique_lock<std::mutex> lock(dns_bootstrap_probe_mutex(), std::defer_lock);
  probe_engine engine;
  if (!live) {
    lock.lock();
    if (dns_bootstrap_probe_start(&engine.engine, t0, s0, main_type, main_server, candidates.data(),
                                  candidates.size()) == 0)
      engine.started = true;
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Startup DNS pairs cannot be checked during cold start");
  }
  auto probe_candidate = [&](size_t i) {
    if (!fits_bootstrap_server(candidates[i].server)) return false;
    const int port = static_cast<int>(candidates[i].probe_port);
    if (live) return answers("127.0.0.49", port);
    return engine.started && answers(kProbe, port) && answers(kProbe, static_cast<int>(11000 + i));
  };
  auto finish = [&](int checked, const char *word, const char *out_type, const char *out_server) {
    dns_candidate_scan_record("bootstrap", checked, word, out_type, out_server);
    if (!live) dns_candidate_scan_record("main", checked, "verified", main_type, main_server);
    return 1;
  };

  int checked = 1;
  const bool configured_works =
      live ? answers("127.0.0.46", 53) : engine.started && answers(kProbe, 53) && answers(kProbe, 55);
  if (configured_works) {
    copy_pair(type, server, t0, s0);
    if (configured) *configured = true;
    if (c_pos >= 0) dns_last_good_bootstrap_remember(t0, s0);
    return finish(1, live ? "selected" : "verified", t0, s0);
  }
  int a_pos = -1;
  char alternate[DNS_TYPE_SIZE];
  if (!live && dns_plain_alternate_type(t0, alternate)) {
    a_pos = dns_candidates_find(candidates.data(), candidates.size(), alternate, s0);
    checked = 2;
    if (engine.started && answers(kProbe, 54) && answers(kProbe, 56)) {
      copy_pair(type, server, alternate, s0);
      if (a_pos >= 0) dns_last_good_bootstrap_remember(alternate, s0);
      dns_candidate_scan_record("bootstrap", 2, "selected", alternate, s0);
      dns_candidate_scan_record("main", 2, "verified", main_type, main_server);
      return 1;
    }
  }
  int g_pos = -1;
  if (std::optional<std::pair<std::string, std::string>> good = last_good()) {
    g_pos = dns_candidates_find(candidates.data(), candidates.size(), good->first.c_str(), good->second.c_str());
    if (g_pos < 0) {
      runtime_state_dns_recovery_delete(kLastGood);
    } else if (g_pos != c_pos) {
      ++checked;
      if (probe_candidate(static_cast<size_t>(g_pos))) {
        const dns_candidate &g = candidates[static_cast<size_t>(g_pos)];
        copy_pair(type, server, g.type, g.server);
        return finish(checked, "selected", g.type, g.server);
      }
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int pos = static_cast<int>(i);
    if (pos == g_pos || pos == c_pos || pos == a_pos) continue;
    ++checked;
    if (!probe_candidate(i)) continue;
    dns_last_good_bootstrap_remember(candidates[i].type, candidates[i].server);
    copy_pair(type, server, candidates[i].type, candidates[i].server);
    return finish(checked, "selected", candidates[i].type, candidates[i].server);
  }
  runtime_state_dns_recovery_delete(kLastGood);
  dns_candidate_scan_record("bootstrap", checked, "all_failed", nullptr, nullptr);
  if (!live) dns_candidate_scan_record("main", checked, "all_failed", nullptr, nullptr);
  return 0;
}

int dns_bootstrap_candidates_probe(const char *type, const char *server, const dns_candidate *candidates, size_t count,
                                   char *out_type, char *out_server, size_t out_size, int *checked,
                                   const dns_candidate_probe_ops &ops) {
  if (checked) *checked = 0;
  if (!dns_type_is_plain(type) || !ops.start || !ops.probe || !ops.stop) return 0;
  const bool pair = valid_ipv4_server(server);
  if (ops.start(ops.ctx, pair ? type : nullptr, pair ? server : nullptr, candidates, count) != 0) return 0;
  char alternate[DNS_TYPE_SIZE] = "";
  dns_plain_alternate_type(type, alternate);
  int n = 0;
  bool found = false;
  if (pair) {
    n = 1;
    if (ops.probe(ops.ctx, 53)) {
      snprintf(out_type, DNS_TYPE_SIZE, "%s", type);
      snprintf(out_server, out_size, "%s", server);
      found = true;
    } else {
      n = 2;
      if (ops.probe(ops.ctx, 54)) {
        snprintf(out_type, DNS_TYPE_SIZE, "%s", alternate);
        snprintf(out_server, out_size, "%s", server);
        found = true;
      }
    }
  }
  for (size_t i = 0; i < count && !found; ++i) {
    const dns_candidate &c = candidates[i];
    if (pair && (dns_candidate_matches(&c, type, server) || dns_candidate_matches(&c, alternate, server))) continue;
    ++n;
    if (!ops.probe(ops.ctx, static_cast<int>(c.probe_port))) continue;
    snprintf(out_type, DNS_TYPE_SIZE, "%s", c.type);
    snprintf(out_server, out_size, "%s", c.server);
    found = true;
  }
  ops.stop(ops.ctx);
  if (checked) *checked = n;
  return found ? 1 : 0;
}

int dns_startup_plain_main_select(const char *main_type, const char *main_server, char *type, char *server) {
  std::vector<dns_candidate> candidates(DNS_CANDIDATE_MAX);
  size_t count = 0;
  char alternate[DNS_TYPE_SIZE] = "";
  dns_plain_alternate_type(main_type, alternate);
  for (const char *t : {main_type, static_cast<const char *>(alternate)}) {
    if (!dns_type_is_plain(t)) continue;
    for (size_t i = 0; i < dns_builtin_server_count(t); ++i)
      dns_candidate_add(candidates.data(), &count, candidates.size(), 0, t, dns_builtin_server_at(t, i));
  }
  struct context {
    probe_engine engine;
  } ctx;
  std::lock_guard<std::mutex> lock(dns_bootstrap_probe_mutex());
  dns_candidate_probe_ops ops{
      [](void *c, const char *t, const char *s, const dns_candidate *cands, size_t n) {
        auto *x = static_cast<context *>(c);
        if (dns_bootstrap_probe_start(&x->engine.engine, t, s, nullptr, nullptr, cands, n) != 0) return -1;
        x->engine.started = true;
        return 0;
      },
      [](void *, int port) { return answers(kProbe, port) ? 1 : 0; },
      [](void *c) {
        auto *x = static_cast<context *>(c);
        if (x->engine.started) dns_temp_singbox_cleanup(&x->engine.engine);
        x->engine.started = false;
      },
      &ctx};
  int checked = 0;
  const int found =
      dns_bootstrap_candidates_probe(main_type, main_server, candidates.data(), count, type, server, 256, &checked, ops);
  if (!found) {
    dns_candidate_scan_record("main", checked, "all_failed", nullptr, nullptr);
    return 0;
  }
  const bool same = strcmp(type, main_type) == 0 && dns_servers_equal(main_type, server, main_server);
  dns_candidate_scan_record("main", checked, same ? "verified" : "selected", type, server);
  return 1;
}

namespace {

// One check of the configured DNS servers: the pairs it reads once and what its steps decide.
// A step answers a result to return at once, or nothing to go on to the commit.
struct server_check {
  explicit server_check(int cold_start);
  std::optional<int> bootstrap_use_configured();
  std::optional<int> bootstrap_replace_if_down();
  std::optional<int> bootstrap_take_selected(const char *st, const char *ss, bool cf);
  int plain_report_unusable();
  std::optional<int> plain_select_cold_main();
  int commit_changes();

  int cold;
  bool temporary;
  char mt[DNS_TYPE_SIZE], ms[256], ebt[DNS_TYPE_SIZE], ebs[128];
  bool main_override = false, boot_override = false;
  std::string configured_boot;
  std::string bb;
  std::string bm;
  bool changed = false, confirmed = false;
  int target;
};

server_check::server_check(int cold_start) : cold(cold_start) {
  temporary = dns_recovery_mode_is_temporary() && !cold;
  dns_recovery_effective_main(mt, ms, &main_override);
  dns_effective_bootstrap_server(ebs, sizeof ebs, &boot_override);
  dns_effective_bootstrap_type(ebt);
  configured_boot = engine_option("bootstrap_dns_server");
  bb = valid_ipv4_server(configured_boot.c_str()) ? configured_boot
       : dns_type_is_encrypted(mt)                ? kFallback
                                                  : "";
  bm = engine_option("dns_server");
  if (bm.empty()) bm = ms;
  target = dns_type_is_encrypted(mt) ? DNS_STAGE_BOOTSTRAP : DNS_STAGE_MAIN;
}

std::optional<int> server_check::bootstrap_use_configured() {
  if (boot_override && (cold || temporary)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Checking active temporary bootstrap DNS %s", ebs);
  } else {
    bool fallback = false;
    if (configured_boot.empty()) {
      snprintf(ebs, sizeof ebs, "%s", kFallback);
      logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap DNS not configured, setting fallback %s", kFallback);
      fallback = true;
    } else if (!valid_ipv4_server(configured_boot.c_str())) {
      logger_log(LOG_LEVEL_ERR, kModule, "Invalid bootstrap DNS '%s' (expected IPv4 or IPv4:port), replacing with %s",
                 configured_boot.c_str(), kFallback);
      snprintf(ebs, sizeof ebs, "%s", kFallback);
      fallback = true;
    } else {
      snprintf(ebs, sizeof ebs, "%s", configured_boot.c_str());
    }
    if (fallback && !cold && !temporary) {
      int rc = dns_stage_pair(DNS_STAGE_BOOTSTRAP, bb.c_str(), bm.c_str(), nullptr, ebs);
      if (rc < 0) return rc;
      changed = true;
    }
  }
  return std::nullopt;
}

std::optional<int> server_check::bootstrap_replace_if_down() {
  bool healthy = !ebs[0];
  if (!healthy && !cold) {
    char answer[64];
    healthy = live_engine() ? answers("127.0.0.43", 53) : dns_probe_bootstrap_server(ebt, ebs, answer, sizeof answer) == 0;
  }
  if (healthy) return std::nullopt;
  char st[DNS_TYPE_SIZE], ss[128];
  bool cf = false;
  if (!dns_startup_bootstrap_select(mt, ms, st, ss, &cf)) {
    if (cold) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "No working startup DNS pair found for main=%s/%s across the checked bootstrap candidates", mt, ms);
      return -3;
    }
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap DNS %s is down, no working fallback found", ebs);
    return std::nullopt;
  }
  return bootstrap_take_selected(st, ss, cf);
}

std::optional<int> server_check::bootstrap_take_selected(const char *st, const char *ss, bool cf) {
  dns_candidate current;
  const bool same = dns_candidate_single(&current, 1, ebt, ebs) && dns_candidate_matches(&current, st, ss);
  if (same && cold) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "Configured DNS pair verified during isolated startup check: main=%s/%s, bootstrap=%s/%s", mt, ms,
               ebt, ebs);
    if (dns_type_is_valid(st) && valid_ipv4_server(ss) && engine_option("bootstrap_dns_type") == st &&
        engine_option("bootstrap_dns_server") == ss) {
      if (changed) {
        confirmed = true;
      } else {
        if (boot_override && runtime_state_clear_bootstrap_return() != 0)
          logger_log(LOG_LEVEL_WARN, kModule, "Failed to clear redundant temporary bootstrap DNS override");
        return 2;
      }
    } else {
      int rc = dns_stage_pair(DNS_STAGE_BOOTSTRAP, bb.c_str(), bm.c_str(), st, ss);
      if (rc < 0) return rc;
      changed = confirmed = true;
    }
  } else if (same) {
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap DNS %s/%s recovered during isolated recheck", ebt, ebs);
    if (!changed) return 2;
  } else {
    if (cold)
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Configured DNS pair failed with bootstrap %s/%s; selecting bootstrap %s/%s for main=%s/%s", ebt,
                 ebs, st, ss, mt, ms);
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap DNS %s/%s is down, replacing with %s/%s", ebt, ebs, st, ss);
    if (temporary) {
      dns_bootstrap_return_t existing, record;
      const bool had = runtime_state_get_bootstrap_return(&existing) == 1;
      record.original_type = had ? existing.original_type : ebt;
      record.original_server = had ? existing.original_server : bb;
      record.active_type = st;
      record.active_server = ss;
      record.phase = cf && had ? "return_applying" : "fallback_active";
      if (runtime_state_store_dns_returns(nullptr, &record) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist temporary bootstrap DNS override");
        return -1;
      }
    } else {
      int rc = dns_stage_pair(DNS_STAGE_BOOTSTRAP, bb.c_str(), bm.c_str(), st, ss);
      if (rc < 0) return rc;
    }
    changed = true;
  }
  return std::nullopt;
}

int server_check::plain_report_unusable() {
  char address[DNS_SERVER_IP_SIZE];
  int port = 0;
  if (!dns_effective_bootstrap_endpoint(address, &port)) {
    if (!ms[0])
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Plain DNS health check: dns_server is not configured, automatic bootstrap replacement is "
                 "unavailable");
    else
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Plain DNS health check: dns_server '%s' is invalid (expected IPv4 or IPv4:port), automatic "
                 "bootstrap replacement is unavailable",
                 ms);
  }
  return 0;
}

std::optional<int> server_check::plain_select_cold_main() {
  char st[DNS_TYPE_SIZE], ss[256];
  if (!dns_startup_plain_main_select(mt, ms, st, ss)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Plain main DNS %s/%s is down, no working UDP/TCP fallback found", mt,
               ms[0] ? ms : "<unset>");
    return 0;
  }
  if (dns_type_is_plain(st) && valid_ipv4_server(ss) && engine_option("dns_type") == st &&
      dns_servers_equal(st, engine_option("dns_server").c_str(), ss)) {
    if (main_override && runtime_state_clear_main_return() != 0)
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to clear redundant temporary main DNS override");
    return 2;
  }
  int rc = dns_stage_pair(DNS_STAGE_MAIN, bb.c_str(), bm.c_str(), st, ss);
  if (rc < 0) return rc;
  logger_log(LOG_LEVEL_WARN, kModule, "Cold-start main DNS selected %s/%s; persisting the working pair to UCI", st,
             ss);
  changed = true;
  return std::nullopt;
}

int server_check::commit_changes() {
  if (changed && !temporary) {
    dns_stage_ctx stage;
    stage.ops = dns_stage_default_ops();
    stage.target = target;
    const int commit = dns_stage_commit(&stage);
    const char *label = target == DNS_STAGE_BOOTSTRAP ? "bootstrap" : "main";
    if (commit == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "DNS servers updated in UCI, reload needed");
      if (cold) {
        const int rc = target == DNS_STAGE_BOOTSTRAP ? runtime_state_clear_bootstrap_return()
                                                     : runtime_state_clear_main_return();
        if (rc != 0)
          logger_log(LOG_LEVEL_WARN, kModule,
                     "Failed to clear promoted temporary %s DNS override; the committed UCI pair remains authoritative",
                     label);
      }
      return 1;
    }
    const bool reverted = dns_stage_revert_pair(&stage) == 0;
    if (reverted) dns_stage_drop_backup(&stage);
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit updated DNS servers to UCI (status=%d), rolling back %s DNS",
               commit, label);
    if (reverted) return -1;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to roll back %s DNS after commit failure", label);
    return -2;
  }
  if (changed) {
    logger_log(LOG_LEVEL_WARN, kModule, "Temporary bootstrap DNS runtime override selected, reload needed");
    return 1;
  }
  return confirmed ? 2 : 0;
}

}  // namespace

int dns_recovery_check_servers(int cold) {
  if (!dns_recovery_refresh_uci("checking DNS servers")) return -1;
  if (!dns_recovery_enabled()) {
    logger_log(LOG_LEVEL_INFO, kModule, "Automatic DNS replacement skipped: DNS recovery is disabled");
    return 0;
  }
  server_check check(cold);
  std::optional<int> early;
  if (dns_type_is_encrypted(check.mt)) {
    early = check.bootstrap_use_configured();
    if (!early) early = check.bootstrap_replace_if_down();
  } else if (!cold) {
    return check.plain_report_unusable();
  } else {
    early = check.plain_select_cold_main();
  }
  if (early) return *early;
  return check.commit_changes();
}
