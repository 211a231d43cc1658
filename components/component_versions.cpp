// Component versions are not part of this build yet.
#include "components/component_versions.h"

#include "core/unavailable.h"

void component_versions_refresh() { feature_unavailable("components", "the component versions cache"); }
