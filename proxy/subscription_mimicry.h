// Subscription mimicry: sections that carry client-identity options for
// their subscription requests have mimicry switched on.
#pragma once

struct subscription_mimicry_state {
  int changed = 0;     // sections switched on
  bool failed = false; // a set failed
};

// Section callback of kx_uci_foreach_section over type "section" of
// kestrelix (user: a subscription_mimicry_state). When the section's
// subscription_mimicry_enabled is not "1" and any of subscription_user_agent,
// _device_model, _device_os, _os_version, _app_version or _hwid is set,
// stages subscription_mimicry_enabled = "1" in the thread's UCI context and
// counts the section. Always 0 (the enumeration continues).
int subscription_mimicry_section_cb(const char *section, void *user);
