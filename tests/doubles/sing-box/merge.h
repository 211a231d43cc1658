// Merging several configuration files into one document: arrays concatenate,
// objects merge per key, and the earlier file keeps its scalars.
#pragma once

#include <string>

#include "json_value.h"

// Applies `source` onto `destination`; returns the engine's error text or "".
std::string config_merge(jvalue &destination, const jvalue &source);
