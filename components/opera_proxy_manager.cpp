// Opera proxy (see opera_proxy_manager.h). Its package handling is not part
// of this build yet: the install reports the failure result.
#include "components/opera_proxy_manager.h"

#include "core/unavailable.h"

int opera_proxy_install_or_update() {
  feature_unavailable("opera_proxy", "the Opera proxy manager");
  return -1;
}
