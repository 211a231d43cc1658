// The route block of the main configuration: its final outbound, default
// resolver and the rules that precede every section rule; and the
// experimental block (cache file, Clash API with its dashboard).
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

void singbox_routing_configure_route(singbox_config *doc, const config_record *config, const apply_build &build,
                                     const section_record *catch_all, const section_build *b, bool catch_all_has_exclusions,
                                     bool fakeip_in_use);
void singbox_configure_cache_file(singbox_config *doc, const config_record *config);
// The Clash API with the build's secret; when the dashboard opens it to the
// network and none is stored, a generated one is stored and becomes the
// build's. 0, or -1 when the inactive panel could not be removed (the API is
// configured anyway).
int singbox_configure_clash_api(singbox_config *doc, const config_record *config, apply_build &build);
