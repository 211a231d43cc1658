// Subscription mimicry switch (see subscription_mimicry.h).
#include "proxy/subscription_mimicry.h"

#include <string>

#include "core/uci_access.h"

namespace {

constexpr const char *kIdentityOptions[] = {"subscription_user_agent",  "subscription_device_model",
                                            "subscription_device_os",   "subscription_os_version",
                                            "subscription_app_version", "subscription_hwid"};

bool option_set(const char *section, const char *option) {
  std::string value;
  return kx_uci_get("kestrelix", section, option, value) == 0 && !value.empty();
}

}  // namespace

int subscription_mimicry_section_cb(const char *section, void *user) {
  auto *state = static_cast<subscription_mimicry_state *>(user);
  if (!section || !state) return 0;
  std::string enabled;
  if (kx_uci_get("kestrelix", section, "subscription_mimicry_enabled", enabled) == 0 && enabled == "1") return 0;
  bool any = false;
  for (const char *option : kIdentityOptions) {
    if (option_set(section, option)) {
      any = true;
      break;
    }
  }
  if (!any) return 0;
  if (kx_uci_set("kestrelix", section, "subscription_mimicry_enabled", "1") != 0) {
    state->failed = true;
    return 0;
  }
  state->changed++;
  return 0;
}
