// The flows that drive zapret2 as a whole: the monitor (checks YouTube and,
// when it is blocked, reinstalls the service's strategies and keeps them only
// if a second check passes), the monitor check (the DPI checker's pass rate)
// and the interactive auto-configuration of the command line.
#pragma once

#include "components/youtube_check.h"

// Percent of DPI tasks that must get through.
constexpr int ZAPRET2_MONITOR_PASS_PERCENT = 60;

// 1 when YouTube passes (at once or after a recovery), else 0. Each out
// value may be null.
int zapret2_monitor_check_and_recover(int *out_ran, int *out_youtube_ok, youtube_check_result *out_result);
// 1 when the DPI checker's pass rate reaches 60 percent, else 0.
int zapret2_monitor_check();
// The pass rule alone: tasks made and accessible.
bool zapret2_monitor_passes(int tasks, int accessible);
// Prints its progress on standard output.
void zapret2_auto_configure();
