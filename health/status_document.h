// The live status document as its readers see it: the file the last apply
// wrote, with the failover monitor's live per-section state merged in.
#pragma once

#include "platform/json_ptr.h"

// An empty object when the document is missing or not an object.
json_ptr status_read_with_failover_state();
