// The rules of table inet kestrelix outside the per-section and router-output
// ones: the head of mangle, the common and FakeIP catch-alls, chain proxy and
// the DNS hijack.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

struct nft_batch;

struct geoip_set_plan;
// Group A; the GeoIP sets the plan wants get their return rules.
void nft_global_rules_head(nft_batch *batch, const config_record *config, const apply_build &build, const geoip_set_plan *geoip = nullptr);
void nft_global_rules_catchall(nft_batch *batch, const config_record *config, const apply_build &build);  // group B
void nft_global_rules_proxy(nft_batch *batch, const config_record *config, const apply_build &build);     // group C
void nft_global_rules_dns_hijack(nft_batch *batch, const config_record *config, const apply_build &build);  // group D
// One DNS bypass source: queries from it go to the engine's own listener.
void nft_dns_bypass_source(nft_batch *batch, bool ipv6_allowed, const char *source, const char *label);
