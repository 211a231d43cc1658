// Update checks of the helpers shipped as release binaries (TrustTunnel,
// NaiveProxy): the installed binary's version against the latest release,
// and the release installed by the helper's own manager when they differ.
#pragma once

#include "components/auto_install_result.h"

// A flag off leaves that helper alone. Each step is tallied into `out`.
void auto_install_release_components(bool trusttunnel, bool naive, auto_install_result *out);
