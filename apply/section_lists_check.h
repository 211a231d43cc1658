// After the lists are restored or fetched: which sections are left without
// any usable list data and must sit this apply out.
#pragma once

#include "config/apply_build.h"

struct config_record;

// Disables (for this apply) every enabled block section left without usable
// list data; DSCP, parental block-all and catch-all sections are skipped,
// proxy, VPN and URL-test sections kept. Returns the number of sections.
int config_proxies_disable_sections_without_lists(const config_record *config, apply_build &build);
