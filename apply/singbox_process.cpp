// sing-box process control is not part of this build yet: nothing can be
// told about a running instance.
#include "apply/singbox_process.h"

#include "core/unavailable.h"

int singbox_is_running() {
  feature_unavailable("config_processes", "sing-box process control");
  return -1;
}

int singbox_find_foreign_instance() {
  feature_unavailable("config_processes", "sing-box process control");
  return -1;
}

int singbox_recover_ownership() {
  feature_unavailable("config_processes", "sing-box process control");
  return -1;
}
