// Making the helper processes match the helper plan after a cutover.
#pragma once

#include "apply/helper_plan.h"
#include "config/config_record.h"

// 0 when the helpers were reconciled and checked (helpers_verified), -1.
int config_reconcile_helpers(config_record *config, helper_plan *plan);
