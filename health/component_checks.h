// The managed components the health worker watches beside the proxy
// runtime: the WARP tunnel on the AmneziaWG interface awg10 and the Opera
// proxy (a local HTTP proxy on 127.0.0.1:18080). Their checks, and the
// recovery periodic runs perform when a check fails: WARP is reconfigured
// from a freshly fetched configuration, the Opera proxy restarted or
// reinstalled. Each recovery makes 3 attempts in consecutive failing runs,
// then waits 3 cooldown runs. Everything runs on the health worker thread.
#pragma once

#include "health/health_checks.h"

constexpr int HEALTH_COMPONENT_ATTEMPTS_MAX = 3;
constexpr int HEALTH_COMPONENT_COOLDOWN_TICKS = 3;
constexpr int HEALTH_OPERA_PROXY_PORT = 18080;

// 1 when WARP answers pings through awg10, else 0.
int health_check_warp();
// 1 when a probe host answers (2xx/3xx) through the Opera proxy, else 0.
int health_check_opera();

// 1 when WARP is monitored (awg10 an AmneziaWG interface and
// auto_config.awg_auto_config on); otherwise marks it skipped and gives 0.
// The outputs (either may be null) tell whether AmneziaWG is present and
// whether its auto-config is on.
int health_warp_configured(health_results *r, int *present, int *auto_config);
// warp_status skipped with "skipped (awg_auto_config=0)" when AmneziaWG is
// present, else "skipped (not configured)"; the WARP counters go to zero.
void health_warp_mark_skipped(int present, health_results *r);

// Asks the next run to zero the Opera counters (the Opera check was turned
// off); health_opera_recovery_reset takes the request.
void health_opera_recovery_request_reset();
void health_opera_recovery_reset();
// Whether a reset request waits for the next run.
bool health_opera_recovery_reset_pending();
// Puts the request flag back (a caller that saved it with _pending).
void health_opera_recovery_reset_pending_set(bool pending);

// The checks of one cycle: fills the WARP and Opera results of the
// monitored components.
void health_components_check(health_results *r, bool warp_monitored, bool opera_monitored);
// The recovery step of a periodic run, after the checks.
void health_components_recover(health_results *r, bool warp_monitored, bool opera_monitored);

// The counters kept between runs, for the status and the tests.
struct health_component_counters {
  int warp_attempts = 0, warp_ticks = 0;
  bool warp_deferred = false;
  int opera_attempts = 0, opera_ticks = 0;
};
health_component_counters health_component_counters_get();
void health_component_counters_reset();
// Puts counters back (a caller that saved them with _get).
void health_component_counters_set(const health_component_counters &counters);
