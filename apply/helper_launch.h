// Starting and stopping the helper processes.
#pragma once

// Returns every helper to baseline, under the config apply lock.
void helpers_stop_all();
