// Parental-control conntrack flush; not part of this build yet.
#include "firewall/pc_conntrack_flush.h"

#include "core/unavailable.h"

int pc_ct_flush_run(const config_record *, const char *, int) {
  feature_unavailable("conntrack_manager", "parental-control conntrack flush");
  return -1;
}
