// The configuration schema and its strict decoder: every object kind the
// engine knows, its fields with their value kinds and the versions that add
// or remove them, and the typed families (inbounds, outbounds, endpoints, DNS
// servers, rules, rule-sets, transports) discriminated by `type`/`action`.
#pragma once

#include <string>
#include <vector>

#include "json_value.h"

// A deprecated feature seen while decoding, by note name, with the JSON
// path where it was used (the path decides in which create step it is told).
struct note_use {
  std::string note;
  std::string path;
};

// Decodes a whole configuration document. Returns "" or the error text
// ("outbounds[3]: unknown outbound type: zzz", "log.x: json: unknown field
// \"x\"", "duplicate inbound tag: a"); `notes` receives deprecated uses.
std::string config_decode(const jvalue &doc, std::vector<note_use> &notes);

// Decodes one headless rule of a rule-set source file (`path` is its JSON
// path, e.g. "rules[0]").
std::string headless_rule_decode(const jvalue &rule, const std::string &path, std::vector<note_use> &notes);
