// The community lists' source mode (see community_mode.h).
#include "lists/community_mode.h"

#include <string>

#include "core/uci_access.h"

int lists_community_mode() {
  std::string api = "v2";
  kx_uci_get("kestrelix", "settings", "api", api);
  return api == "v2" ? 2 : 1;
}
