// GeoIP data: per-country address files under /tmp/kestrelix/geoip, named by
// the codes the engine excludes, and their index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lists/list_fetch.h"
#include "lists/ruleset_files.h"

struct config_record;

// 1..7 ASCII letters or digits: the only codes that may form a path or URL.
bool geoip_code_is_valid(const char *code);
// The distinct valid codes of engine.excluded_geoip, lower-cased, in order
// (at most 256); a refused code is logged.
std::vector<std::string> geoip_collect_active_codes(const config_record *config);
// Removes code files no longer needed (inactive code, or IPv6 while IPv6 is
// off); index.json and other names are never touched.
void geoip_collect_garbage(const config_record *config, bool ipv6);
// The file of a code and family: "<dir>/<code>_v4.json" or "_v6.json".
std::string geoip_list_path(const char *code, bool ipv6);
// What reading the address list of a code and family came to. Anything but
// `read` and `missing` is a list that is there and cannot be applied: never
// an empty one.
enum class geoip_list_status : uint8_t {
  read,        // the whole array was read
  missing,     // no file (or a code that can name none): nothing logged
  unreadable,  // the file cannot be read, ends early or is not JSON (ERR)
  not_array,   // the document is valid JSON but no array (WARN)
  no_memory,   // it holds an entry larger than the memory available (ERR)
};
// Why a list that is there was not read, for a line naming it.
const char *geoip_list_status_text(geoip_list_status status);
// Hands every string of the address list of a code and family to `entry`
// as the file is read, a block at a time: a list of any size costs the
// memory of one entry here, so every file the download may leave is read.
// Other array elements are passed over. Entries handed over before a
// failure are to be dropped by the caller.
geoip_list_status geoip_load_list(const char *code, bool ipv6, lists_entry_fn entry);
// One element of the index ("codes" of index.json), texts cut to their
// field sizes (code 7, label 63, region 15, URLs 159, version 31).
struct geoip_index_entry {
  std::string code, label, region, ipv4_url, ipv6_url, version;
};
// Up to 256 entries whose "code" is a non-empty string; 0, -1 when the
// index is missing or invalid, GEOIP_INDEX_NO_MEMORY when it is there but the
// memory to read or parse it was refused (logged).
constexpr int GEOIP_INDEX_NO_MEMORY = -2;
int geoip_load_index(std::vector<geoip_index_entry> &out);
// The file of one family of an entry, written atomically; 0 (also for a
// family the entry has no URL for) or -1. A code or URL part from the index
// that is not one we could have built is refused.
int geoip_download_family(const geoip_index_entry &entry, bool ipv6, const lists_download_context *ctx);
// Mode 0644 through a temporary file; empty data is -1.
int geoip_write_atomic(const char *path, const std::string &data);
// In community mode v2: refreshes the index, then fetches the files of the
// active codes. The number of errors, 0 when nothing was to be done, -1 when
// the directory cannot be created or no index is available.
int geoip_download(const config_record *config, const lists_download_context *ctx);
