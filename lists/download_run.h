// One list download run: every list artifact the configuration needs is
// brought into /tmp/kestrelix before the engine configuration is built. The
// run tries the network through the fallback chain; when lists are missing it
// brings back the last good copies from the stale-cache snapshot and tries
// once more from the cache alone; lists still missing then disable sections
// by the configured failure mode.
#pragma once

#include <string>

#include "config/apply_build.h"
#include "core/http_fallback.h"
#include "lists/list_fetch.h"

struct config_record;

struct lists_download_run {
  const config_record *config = nullptr;  // borrowed
  const apply_build *build = nullptr;     // borrowed: which sections the apply keeps enabled
  lists_download_context ctx;
  lists_source_counters api_counters;
  lists_source_counters url_counters;
  bool prepared = false;
  bool network_allowed = true;
  bool cache_only = false;
  bool forced = false;
  bool api_completed = false;
  bool url_completed = false;
  int api_errors = 0;
  int geoip_unavailable = 0;
  int url_errors = 0;
};

// 0 (also for the degraded successes), a positive error count after both
// stages (the failure mode applied), or HTTP_FALLBACK_BOOTSTRAP_ABORT when the bootstrap transport
// failed.
int config_lists_download(const config_record *config, apply_build &build, bool force);
// The per-attempt callback: the error count, also stored in result.
int lists_download_callback(const http_fetch_ctx_t &attempt, lists_download_run *run, http_fetch_result_t *result);
void lists_fetch_result_add_errors(http_fetch_result_t *result, int count, bool api_stage);
// "direct", "bootstrap (304 revalidated)", "stale cache", ... (at most 127).
std::string lists_download_describe_route(const http_fetch_ctx_t *attempt, const lists_source_counters *counters);
// The check that disables the sections left without usable lists after a
// failed run (installed by the apply layer). Nothing installed: no section is
// disabled by the "continue" failure mode.
using lists_sections_check_fn = int (*)(const config_record *config, apply_build &build);
void lists_install_sections_without_lists_check(lists_sections_check_fn fn);
// Restores missing entries of the stale-cache snapshot into /tmp/kestrelix.
void lists_stale_cache_restore();
