// The JSON line of Premium country metadata that `premium-country-list` and
// `premium-interface-state` print.
#pragma once

#include "components/amnezia_premium.h"

// 0, or -1 when the document cannot be built or printed.
int cli_premium_country_json(const char *source, const amnezia_premium_meta &meta);
