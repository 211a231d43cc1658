// The local rule sets of the document: one registration per tag, and the
// rule-set files written from entries the build collected.
#pragma once

#include <json-c/json.h>

#include "lists/ruleset_files.h"
#include "singbox/singbox_config_model.h"

// Registers a local rule set once per document: the same tag with the same
// path is reused (0), with another path refused (ERR, -1).
int local_rulesets_register(singbox_config *doc, const char *tag, const char *format, const char *path);
// Publishes the rule set written entry by entry into <rulesets>/<tag>.json,
// registers it as a "source" rule set and appends the tag. 0 / -1.
int local_rulesets_materialize(singbox_config *doc, json_object *tags, const char *tag, local_ruleset_file &file);
