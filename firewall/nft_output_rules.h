// The rules of chain mangle_output: the router's own traffic.
#pragma once

#include <json-c/json.h>

#include "config/apply_build.h"
#include "config/config_record.h"

struct nft_batch;

struct geoip_set_plan;
void nft_config_output_rules(nft_batch *batch, const config_record *config, const apply_build &build, json_object *wan_interfaces,
                             bool live_rebuild, const geoip_set_plan *geoip = nullptr);
