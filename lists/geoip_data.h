// GeoIP data: per-country address files under /tmp/kestrelix/geoip, named by
// the codes the engine excludes, and their index.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "lists/list_fetch.h"

struct config_record;

// 1..7 ASCII letters or digits: the only codes that may form a path or URL.
bool geoip_code_is_valid(const char *code);
// The distinct valid codes of engine.excluded_geoip, lower-cased, in order
// (at most 256); a refused code is logged.
std::vector<std::string> geoip_collect_active_codes(const config_record *config);
// Removes code files no longer needed (inactive code, or IPv6 while IPv6 is
// off); index.json and other names are never touched.
void geoip_collect_garbage(const config_record *config);
// The address list of a code and family ("<dir>/<code>_v4.json"); none for
// an invalid code or a missing, unparsable or non-array file.
json_object *geoip_load_list(const char *code, bool ipv6);
// The download; the number of errors, 0 when nothing was to be done.
int geoip_download(const config_record *config, const lists_download_context *ctx);
