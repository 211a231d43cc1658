// The bad-interface recovery state of the runtime state document.
#pragma once

// After a (re)start: folds the bad-interface recovery entries into the
// incidents list and emits the matching notices.
void badiface_state_reset_incidents();
