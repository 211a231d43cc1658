// The empty-baseline verdict shared by the reload worker and auto-install:
// whether the router runs nothing of ours.
#pragma once

// 1 when the runtime would be empty: no enabled UCI section, no enabled
// section in the runtime, no engine and no helper running.
int config_is_empty_baseline();
