// The WARP interface's internet-detector instance put off to the next
// reload: queued by auto-install or a run that could not write it, written
// by the next reload run.
#pragma once

// The instance waits for the next reload: set when writing it had to be put
// off (or failed).
void deferred_internet_detector_queue();
// Takes the deferred flag and writes the WARP instance: 0 when nothing was
// deferred or WARP is gone, 1 when written, -1 when writing failed (the flag
// is set again for the next reload).
int deferred_internet_detector_apply();

// Test support: nothing deferred.
void deferred_internet_detector_reset_for_tests();
