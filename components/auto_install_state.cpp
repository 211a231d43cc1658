// The auto-install state document's layout is not part of this build yet:
// it can be neither loaded nor saved. The repair-state words are fixed.
#include "components/auto_install_state.h"

#include <cstring>

#include "core/unavailable.h"

int auto_install_state_from_json(json_object *, auto_install_state *) {
  feature_unavailable("auto_install", "the auto-install state document");
  return 0;
}

int auto_install_state_save(const auto_install_state &) {
  feature_unavailable("auto_install", "the auto-install state document");
  return 0;
}

int auto_install_repair_state_parse(const char *text) {
  if (!text) return 0;
  if (strcmp(text, "pending") == 0 || strcmp(text, "1") == 0) return 1;
  if (strcmp(text, "stale") == 0) return 2;
  return 0;
}
