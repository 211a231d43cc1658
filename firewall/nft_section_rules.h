// Per-section rules of chain mangle.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

struct nft_batch;

// Writes the per-section rules; 0.
int nft_config_section_rules(nft_batch *batch, const config_record *config, const apply_build &build, bool live_rebuild);
