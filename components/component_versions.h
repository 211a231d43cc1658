// The component versions cache of the runtime state.
#pragma once

// Rebuilds the cache (synchronous; runs package and version commands).
void component_versions_refresh();
