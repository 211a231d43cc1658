// The reload worker (see reload_worker.h).
#include "daemon/reload_worker.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "components/component_versions.h"
#include "core/logger.h"
#include "core/unavailable.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/reload_queue.h"
#include "engine/config_check_cache.h"
#include "engine/soft_matrix_editor.h"

namespace {

constexpr const char *kModule = "daemon";

// A debug build may hold every run for $KX_TEST_RELOAD_HOLD_MS milliseconds
// (not scaled, shutdown ignored), so tests can watch the daemon deal with a
// worker that does not finish.
void test_hold() {
#ifndef NDEBUG
  const char *text = getenv("KX_TEST_RELOAD_HOLD_MS");
  if (!text || !*text) return;
  char *end = nullptr;
  long ms = strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 600000) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
#endif
}

// The operation of the kind: the apply pipeline is not part of this build.
int run_kind(uint32_t kind) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s: no configuration apply exists in this build yet",
             reload_reason_name(kind));
  feature_unavailable(kModule, "the configuration apply");
  return -1;
}

}  // namespace

uint32_t reload_worker_requeue_bits(uint32_t taken, uint32_t kind) {
  uint32_t remaining = taken & RELOAD_REASON_KINDS & ~kind;
  if (remaining & RELOAD_REASON_RECOVERY) remaining |= taken & (RELOAD_CAUSE_ALL << RELOAD_CAUSE_SHIFT);
  return remaining;
}

void *reload_worker_main(void *p) {
  std::unique_ptr<reload_worker_arg> arg(static_cast<reload_worker_arg *>(p));
  const uint32_t generation = arg ? arg->generation : 0;
  const uint32_t mask = arg ? arg->mask : 0;
  arg.reset();

  const uint32_t kind = reload_reason_primary(mask);
  const uint32_t causes = (mask >> RELOAD_CAUSE_SHIFT) & RELOAD_CAUSE_ALL;
  reload_causes_in_flight.store(kind == RELOAD_REASON_RECOVERY ? (causes & RELOAD_CAUSE_DNS) : 0);
  reload_outcome.runtime_changed.store(0);
  reload_outcome.kind.store(kind);
  reload_outcome.cancelled.store(0);
  reload_outcome.result.store(-1);
  reload_outcome.mode.store(RELOAD_MODE_NORMAL);

  if (daemon_shutdown_requested.load()) {
    reload_outcome.cancelled.store(1);
    reload_worker_finish(generation, 0);
    return nullptr;
  }
  test_hold();

  // The revisions of the soft matrices this reload sees; published only
  // when it succeeds, so the editor can tell whether a save is in effect.
  std::string pending_decision, pending_routing;
  {
    std::lock_guard<std::mutex> lock(soft_matrix_editor_file_mutex());
    if (soft_matrix_current_revision(*soft_matrix_descriptor("decision"), &pending_decision) != 0 ||
        soft_matrix_current_revision(*soft_matrix_descriptor("routing"), &pending_routing) != 0) {
      pending_decision.clear();
      pending_routing.clear();
    }
  }
  config_check_cache_batch_begin();
  int result = kind != 0 ? run_kind(kind) : -1;
  config_check_cache_batch_end(result >= 0);
  if (result >= 0 && !pending_decision.empty() && !pending_routing.empty())
    soft_matrix_applied_revisions_set(pending_routing, pending_decision);
  if (result < 0) reload_outcome.runtime_changed.store(0);

  uint32_t requeue = reload_worker_requeue_bits(mask, kind);
  if (requeue & RELOAD_REASON_KINDS) {
    reload_reason_mask.fetch_or(requeue);
    logger_log(LOG_LEVEL_INFO, kModule, "Reload reason 0x%x processed; re-queued remaining reasons 0x%x", kind,
               requeue & RELOAD_REASON_KINDS);
  }
  component_versions_refresh();
  reload_worker_finish(generation, result);
  return nullptr;
}
