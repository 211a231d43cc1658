// The deferred internet-detector instance (see deferred_internet_detector.h).
#include "daemon/deferred_internet_detector.h"

#include <atomic>

#include "components/awg_detector.h"
#include "components/awg_warp.h"
#include "core/logger.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";

struct deferral {
  std::atomic<bool> pending{false};
};

std::atomic<bool> &pending() { return process_wide<deferral>().pending; }

}  // namespace

void deferred_internet_detector_queue() { pending().store(true); }

int deferred_internet_detector_apply() {
  if (!pending().exchange(false)) return 0;
  if (awg_warp_is_configured() != 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Discarding deferred internet-detector configuration: AWG is no longer configured");
    return 0;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Applying deferred internet-detector configuration");
  const int rc = awg_configure_internet_detector_instance("WARP", "awg10");
  if (rc != 0) {
    pending().store(true);
    logger_log(LOG_LEVEL_WARN, kModule, "Deferred internet-detector configuration failed (%d), will retry on next reload",
               rc);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Deferred internet-detector configuration applied");
  return 1;
}

void deferred_internet_detector_reset_for_tests() { pending().store(false); }
