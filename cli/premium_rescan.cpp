// The Premium rescan request; the bus client is not part of this build yet.
#include "cli/premium_rescan.h"

#include "core/unavailable.h"

void cli_request_premium_rescan(const std::string &) {
  feature_unavailable("debug_cli", "the Premium rescan request");
}
