// The sing-box configuration model is not part of this build yet. The version
// flag is set by the component version check, which this build lacks too; an
// unset flag reads "older than 1.14" exactly as it does before any check ran,
// so reading it is no missing work. DNS rules get no query types.
#include "singbox/singbox_config_model.h"

#include <atomic>

#include "core/unavailable.h"

namespace {
std::atomic<int> g_sing_box_1_14{0};
}  // namespace

bool sing_box_version_is_1_14() { return g_sing_box_1_14.load() != 0; }

void singbox_dns_rule_set_query_type(json_object *, bool) {
  feature_unavailable("singbox_config", "sing-box DNS rule query types");
}
