// The create stage `check` runs after decoding: the constructors' own checks
// (keys, UUIDs, rule CIDRs, group members, local rule-set files, build
// features) and the deprecation notes, in the engine's creation order.
// Nothing a start would do (binding, resolving references) is checked.
#pragma once

#include <string>
#include <vector>

#include "json_value.h"
#include "schema.h"

// Returns "" or the error text of the first failing step.
std::string config_create(const jvalue &doc, const std::vector<note_use> &notes);

// The constructor checks of one rule's matchers (CIDRs, regular expressions,
// port ranges; the inner rules of a logical rule): "" or the error text.
std::string rule_matchers_check(const jvalue &rule);
