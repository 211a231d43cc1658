// DNS backup and restore; not part of this build yet.
#include "dns/dns_backup.h"

#include "core/unavailable.h"

int dns_auto_restore_with_retry(const char *) {
  feature_unavailable("dns_manager", "DNS restore");
  return -1;
}
