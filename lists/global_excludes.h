// The engine's global excludes of whole countries and community lists,
// expanded into plain addresses, ranges and domains from the files the list
// download left on disk (nothing is downloaded here).
#pragma once

struct config_record;

// Runs the expansion when the record and its three target arrays exist.
void config_lists_apply_global_excludes(config_record *config);
void config_lists_expand_global_excludes(config_record *config);
