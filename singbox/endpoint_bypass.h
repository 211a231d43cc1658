// The engine's side of the endpoint exclusion: the remote endpoints of the
// router's own tunnels and proxies go straight to "direct-out" from the
// interception inbounds, and their host names resolve through the plain DNS
// path, so no tunnel is ever steered into a section that it carries itself.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

// Best effort: every failure is logged and leaves the document without the
// bypass (the firewall's exclusion still holds).
void singbox_routing_add_endpoint_bypass(singbox_config *doc, const config_record *config, apply_build &build);
