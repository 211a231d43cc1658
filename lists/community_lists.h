// Community lists: named lists many users share, selected by name. Their
// index and downloads come from the maker's service API (mode v2) or a public
// list repository (mode v1).
#pragma once

#include "lists/list_fetch.h"

struct config_record;

// 2 when settings.api is "v2" or missing, else 1.
int lists_community_mode();
// A name may form a path, cache key or URL only when it is 1..64 letters,
// digits, '_' or '-'.
bool lists_community_name_is_valid(const char *name);
// True when any enabled section or the engine names a community list.
bool lists_community_in_use(const config_record *config);
// The API-stage downloads; the number of errors.
int lists_download_community_v1(const config_record *config, const lists_download_context *ctx);
int lists_download_community_v2(const config_record *config, const lists_download_context *ctx);
