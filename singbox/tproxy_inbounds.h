// The TProxy inbounds every sing-box configuration has (the shared ones and a
// section's own) and the UDP NAT options they carry where the engine takes them.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

// "tproxy-in", "tproxy-in6" with IPv6, then per enabled section with a TProxy
// port of its own "tproxy-<name>" and, with the section's IPv6,
// "tproxy-<name>-v6". The UDP NAT options (engine's, or a section's own for
// its inbounds) are written only when the engine is 1.14 or newer and the
// installed binary accepts them; otherwise every value the owner set beyond
// the default is named in a warning, once per apply.
void singbox_add_tproxy_inbounds(singbox_config *doc, const config_record *config, apply_build &build);
