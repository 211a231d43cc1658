// The AmneziaWG manager is not part of this build yet: the clean-up fails.
#include "components/awg_cleanup.h"

#include "core/unavailable.h"

int awg_cleanup_deleted_interfaces() {
  feature_unavailable("awg", "the AmneziaWG interface clean-up");
  return -1;
}
