// The command line's transport snapshot (see transport_snapshot.h). The bus
// client is not part of this build yet, so the command line stays direct, as
// it does whenever no daemon answers.
#include "cli/transport_snapshot.h"

#include "core/http_transport_state.h"
#include "core/logger.h"

void cli_transport_snapshot_take() {
  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
  logger_log(LOG_LEVEL_DEBUG, "debug_cli", "Daemon transport snapshot unavailable; CLI uses direct transport");
}
