// Deprecated features: their notes (description, versions, migration link,
// environment switch) and how a use is told: a WARN line while removal is
// two or more minor versions away, otherwise an ERROR line and a fatal
// error unless ENABLE_DEPRECATED_<NAME>=true.
#pragma once

#include <string>

// Tells one use of the note `name` (each note once per run). Returns "" to
// continue or the fatal text ("to continuing using this feature, set
// environment variable ENABLE_DEPRECATED_<NAME>=true").
std::string deprecation_report(const std::string &name);
