// The bad-interface monitor is not part of this build yet.
#include "health/badiface_state.h"

#include "core/unavailable.h"

void badiface_state_reset_incidents() { feature_unavailable("badiface", "the bad-interface state"); }
