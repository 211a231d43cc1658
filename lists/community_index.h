// The community lists index: which named lists exist and whether each has
// domain data, address data or both. Mode v2 takes it (and a second document
// of community resources) from the maker's service API, mode v1 from the
// latest release of the public list repository. The index lives in process
// memory and in /tmp/kestrelix/community_lists_cache.json; the resources in
// /tmp/kestrelix/community_resources_cache.json.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <string>

#include "lists/list_fetch.h"
#include "platform/json_ptr.h"

constexpr const char *COMMUNITY_INDEX_CACHE = "/tmp/kestrelix/community_lists_cache.json";
constexpr const char *COMMUNITY_RESOURCES_CACHE = "/tmp/kestrelix/community_resources_cache.json";
// The largest cache file its readers take; a text beyond is never saved.
constexpr size_t COMMUNITY_INDEX_CACHE_MAX = 1024 * 1024;
constexpr size_t COMMUNITY_RESOURCES_CACHE_MAX = 8 * 1024 * 1024;
constexpr int COMMUNITY_INDEX_MAX = 200;
constexpr long COMMUNITY_INDEX_FRESH_S = 3600;

// 1 in mode v2; "v2" or "v1".
int lists_community_mode_is_v2();
const char *ruleset_community_mode_name();

// The device identifier and the request signature every service API request
// carries; false (and nothing usable) when either cannot be built.
bool lists_api_credentials(std::string &mac, std::string &signature);

// One network load of the lists: an endpoint of the service API (with an
// optional URL part after it) carrying the credentials, or a full URL; read
// through the HTTP cache under the key (maximum age 0 for a forced run).
struct lists_api_fetch {
  const char *endpoint = nullptr;
  const char *url_part = nullptr;
  const char *full_url = nullptr;
  const char *mac = nullptr;
  const char *signature = nullptr;
  const char *cache_key = nullptr;
  const char *request_label = nullptr;
  const char *dns_context = "community lists";
  // The unit whose ERR "Failed to get API URL" names an endpoint URL that
  // cannot be built (a base too long); none: the failure is only counted.
  const char *url_failure_module = nullptr;
  int max_age_s = 60;
  bool release_api = false;  // the repository's release API headers
  const lists_download_context *ctx = nullptr;
  http_response_t response;
  int outcome = -1;  // the HTTP cache outcome; -1 failed
};
// Through the fallback chain (the context's attempt when it has one); true
// with a 200 answer that has a body.
bool lists_api_fetch_run(const char *label, bool external, lists_api_fetch &fetch);

// Number of entries, 0 when none could be obtained.
int ruleset_ensure_community_index(bool allow_network, bool allow_stale, const lists_download_context *ctx);
int ruleset_ensure_community_index_for_download(const lists_download_context *ctx);
int ruleset_refresh_community_lists(const lists_download_context *ctx);
// The index taken from an answer as its fetch hands it over: the service
// API's "community-lists" document (mode v2) or the repository's
// latest-release description (v1), stamped now unless the answer was a
// stale cached copy. The number of entries; 0 or -1 (logged) when it gives
// none.
int ruleset_community_index_from_api(const std::string &body, bool stale, const lists_download_context *ctx);
int ruleset_community_index_from_release(const std::string &body, bool stale, const lists_download_context *ctx);
// Number of entries, or -1.
int ruleset_load_community_index_cache(bool allow_stale);
// The resources document from its cache file (1 byte to 8 MiB, an object of
// the current mode with a non-empty "resources"), stamped with the file's
// time: the number of resource lists, or -1.
int ruleset_load_community_resources_cache();
// A fresh index when the network gives one, else from the stale HTTP cache
// only, else the parsed index cache (stale allowed) with, in service-API
// mode, the resources cache: the number of entries, 0 when none worked.
int ruleset_refresh_community_index_with_fallback();
// Deletes the parsed index and resources cache files unless they belong to
// the current community mode: after a mode change they could never be used,
// while a cache of the new mode (left from an earlier switch) is its
// fallback.
void ruleset_discard_caches_of_other_mode();
// Writes the index cache file from memory; false (logged) when it was not
// written, the file before then staying in place.
bool ruleset_save_community_index_cache();
void ruleset_clear_community_index();
void ruleset_clear_community_resources();
// The entry's flag, or true for a name the index does not know.
bool ruleset_community_list_has_domains(const char *name);
bool ruleset_community_list_has_subnets(const char *name);
// 1 when the document has no "api_version" or the current mode's.
int ruleset_cache_matches_mode(json_object *document);
// The index for the diagnostics, loaded from the cache file (stale allowed,
// no network) when memory holds none: last_updated (with entries), source,
// lists (in the cache file's form), count, base_url, api_version; none when
// memory is short (logged).
json_ptr ruleset_get_community_lists();
int ruleset_json_object_size(json_object *value);
// A regular file of 1 byte up to limit, parsed; only an object is returned
// (owned by the caller). The modification time goes to mtime when given;
// `no_memory` (optional) tells a file whose text or document the memory
// could not hold now (logged) from a missing or invalid one.
json_object *lists_read_json_object_file(const char *path, size_t limit, long long *mtime,
                                         bool *no_memory = nullptr);

// The public repository's bases (v1): the latest-release description, the
// release download base and the raw IPv4 and IPv6 subnet bases. A mirror
// named in settings.community_v1_mirror replaces them with a static tree:
// <mirror>/release.json, <mirror>/download/<name>.srs and
// <mirror>/subnets/ipv4|ipv6/<name>.lst.
struct community_v1_bases {
  std::string release_api;
  std::string release_download;
  std::string subnets_v4;
  std::string subnets_v6;
};
community_v1_bases lists_community_v1_bases();
