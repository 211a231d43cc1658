// The bootstrap decision of an apply: the slots decide what the prepared
// runtime is, and a one-shot command's via-section bootstrap gets its
// carrier started here.
#pragma once

#include "config/apply_build.h"

struct config_record;

// Decides the prepared slot for an apply: 0, -1, or -2 (a via-section
// carrier started but was not ready).
int bootstrap_runtime_prepare(const config_record *config, const apply_build &build, bool force_restage);
