// The engine's global excludes of whole countries and community lists,
// expanded into plain addresses, ranges and domains from the files the list
// download left on disk (nothing is downloaded here).
#pragma once

struct apply_build;
struct config_record;

// Grows the build's global excludes and country ranges from the files of the
// configuration's excluded countries and community lists (none: nothing).
void config_lists_apply_global_excludes(const config_record *config, apply_build &build);
void config_lists_expand_global_excludes(const config_record *config, apply_build &build);
