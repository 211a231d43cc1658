// The community lists index and resources (see community_index.h).
#include "lists/community_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "core/dns_servers.h"
#include "core/device_identity.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "lists/community_mode.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"
#include "platform/text_index.h"
#include "platform/work_count.h"

namespace {

constexpr const char *kModule = "ruleset_manager";
constexpr int kV1AssetsMax = 400;
// The longest list name a v1 asset gives, and the longest asset name that
// can matter: "<name>_ipcidr.mrs".
constexpr size_t kV1NameMax = 64;
constexpr size_t kV1AssetNameMax = kV1NameMax + sizeof("_ipcidr.mrs") - 1;
// The cache files are written a list entry or a resource at a time.
constexpr int kCacheStreamDepth = 2;

struct index_entry {
  std::string name, label, description, category, domains_url, subnets_url;
  bool has_domains = true;
  bool has_subnets = true;
};

// An entry's texts under their member names, in the answer and the cache
// file alike; the name leads, and is the one written even when empty.
constexpr std::pair<const char *, std::string index_entry::*> kEntryTexts[] = {
    {"name", &index_entry::name},
    {"label", &index_entry::label},
    {"description", &index_entry::description},
    {"category", &index_entry::category},
    {"domains_url", &index_entry::domains_url},
    {"subnets_url", &index_entry::subnets_url},
};

struct community_index {
  std::vector<index_entry> entries;
  std::string base_url;
  long long loaded_at = 0;
  std::string mode;
  json_ptr resources;
  long long resources_updated_at = 0;
};

community_index &g_index() {
  static community_index index;
  return index;
}

// The public repository ("owner/name" on GitHub); a build for another
// repository sets it with -DKX_COMMUNITY_V1_REPOSITORY=...
#ifndef KX_COMMUNITY_V1_REPOSITORY
#define KX_COMMUNITY_V1_REPOSITORY "kestrelix/community-lists"
#endif

// A mirror base from settings.community_v1_mirror: an http(s) URL without
// query, fragment or blanks, trailing slashes dropped; empty when unset or
// unusable.
std::string v1_mirror_base() {
  std::string value;
  if (kx_uci_get("kestrelix", "settings", "community_v1_mirror", value) != 0 || value.empty()) return {};
  if ((value.compare(0, 7, "http://") != 0 && value.compare(0, 8, "https://") != 0) ||
      value.find_first_of(" \t\r\n?#") != std::string::npos || !is_valid_http_url(value.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring invalid settings.community_v1_mirror");
    return {};
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

const char *text_of(json_object *object, const char *key) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !value || json_object_is_type(value, json_type_null))
    return nullptr;
  return json_object_get_string(value);
}

bool flag_of(json_object *object, const char *key) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !value) return true;
  return json_object_get_boolean(value) != 0;
}

// The member's text form into out (untouched when absent or null); false
// when the memory for it was refused: the texts are as long as the answer
// makes them.
bool copy_text(json_object *object, const char *key, std::string &out) {
  const char *text = text_of(object, key);
  if (!text) return true;
  const size_t length = strlen(text);
  work_count(work_reader::community_index, length);
  if (!alloc_try_reserve(&out, length)) return false;
  out.assign(text, length);
  return true;
}

// An index entry from an element of "lists" (the answer's or the cache
// file's); false when its texts could not be held.
bool entry_of(json_object *item, index_entry &entry) {
  for (const auto &[key, text] : kEntryTexts)
    if (!copy_text(item, key, entry.*text)) return false;
  entry.has_domains = flag_of(item, "has_domains");
  entry.has_subnets = flag_of(item, "has_subnets");
  return true;
}

// An index whose entries the memory could not hold is none at all.
int refuse_index() {
  logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the community lists index");
  ruleset_clear_community_index();
  return -1;
}

void log_transport(const lists_download_context *ctx, const char *format, const char *arg = nullptr) {
  if (arg)
    lists_log_transport_error(ctx, format, arg);
  else
    lists_log_transport_error(ctx, "%s", format);
}

// The cache text of a document (json-c plain output) handed to write piece
// by piece; -1 when write fails, when a piece could not be made, or past
// `limit` bytes, which the file's readers refuse (too_large then).
int stream_cache_text(json_object *document, size_t limit, bool *too_large, json_text_writer write) {
  size_t total = 0;
  *too_large = false;
  return json_write_text_streamed(document, JSON_C_TO_STRING_PLAIN, kCacheStreamDepth,
                                  [&](const char *text, size_t len) {
                                    if (len > limit - total) {
                                      *too_large = true;
                                      return -1;
                                    }
                                    total += len;
                                    return write(text, len);
                                  });
}

// Whether the document's cache text stays within limit; none is made.
bool cache_text_fits(json_object *document, size_t limit) {
  bool too_large = false;
  stream_cache_text(document, limit, &too_large, [](const char *, size_t) { return 0; });
  return !too_large;
}

// The document streamed into the cache file, replaced atomically (mode
// 0644) only when the whole text is written and within limit: a cache its
// readers would refuse is never left in place of the one before. ERR and
// false otherwise.
bool save_cache_file(const char *file, json_object *document, size_t limit) {
  const std::string path = env_path(file);
  file_atomic_writer out(path);
  bool too_large = false;
  const bool saved = out.create(0644) &&
                     stream_cache_text(document, limit, &too_large, [&out](const char *text, size_t len) {
                       return out.append(std::string_view(text, len)) ? 0 : -1;
                     }) == 0 &&
                     out.commit();
  if (too_large)
    logger_log(LOG_LEVEL_ERR, kModule, "Not saving %s: its text exceeds %zu bytes", path.c_str(), limit);
  else if (!saved)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to save %s", path.c_str());
  return saved;
}

int load_v2_index(const lists_download_context *ctx, bool *stale) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loading community lists from API");
  std::string mac, signature;
  if (!lists_api_credentials(mac, signature)) return -1;
  lists_api_fetch fetch;
  fetch.endpoint = "community-lists";
  fetch.mac = mac.c_str();
  fetch.signature = signature.c_str();
  fetch.cache_key = "community_index_v2";
  fetch.request_label = "Community index";
  fetch.ctx = ctx;
  if (!lists_api_fetch_run("community index", false, fetch)) {
    lists_log_transport_error(ctx, "API request failed (status: %d, code: %d, size: %zu)", fetch.outcome,
                              static_cast<int>(fetch.response.http_code), fetch.response.body.size());
    return -1;
  }
  *stale = fetch.outcome == HTTP_CACHE_STALE;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Received %zu bytes from API", fetch.response.body.size());
  return ruleset_community_index_from_api(fetch.response.body, *stale, ctx);
}

int load_v2_resources(const lists_download_context *ctx, bool *stale) {
  if (lists_community_mode() != 2) return -1;
  std::string mac, signature;
  if (!lists_api_credentials(mac, signature)) return -1;
  lists_api_fetch fetch;
  fetch.endpoint = "community-lists/resources";
  fetch.mac = mac.c_str();
  fetch.signature = signature.c_str();
  fetch.cache_key = "community_resources_v2";
  fetch.request_label = "Community resources";
  fetch.ctx = ctx;
  if (!lists_api_fetch_run("community resources", false, fetch)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Community resources request failed (status: %d, code: %d, size: %zu)",
               fetch.outcome, static_cast<int>(fetch.response.http_code), fetch.response.body.size());
    return -1;
  }
  *stale = fetch.outcome == HTTP_CACHE_STALE;
  const json_parse_share share(fetch.response.body, kModule, "community resources JSON");
  if (!share) return -1;
  json_ptr resources(json_tokener_parse(fetch.response.body.c_str()));
  if (!resources || !json_object_is_type(resources.get(), json_type_object)) {
    log_transport(ctx, "Failed to parse community resources JSON");
    return -1;
  }
  int members = ruleset_json_object_size(resources.get());
  if (members < 1) {
    log_transport(ctx, "Community resources JSON is empty");
    return -1;
  }
  community_index &index = g_index();
  long long now = *stale ? 0 : env_wall_time();
  json_ptr document(json_object_new_object());
  if (!json_put(document.get(), "api_version", json_object_new_string("v2")) ||
      !json_put(document.get(), "last_updated", json_object_new_int64(now)) ||
      !json_put(document.get(), "resources", resources.release())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the community resources document");
    return -1;
  }
  // Held only to be cached: one its cache could not give back is refused.
  if (!cache_text_fits(document.get(), COMMUNITY_RESOURCES_CACHE_MAX)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Community resources JSON exceeds the %zu-byte cache limit",
               COMMUNITY_RESOURCES_CACHE_MAX);
    return -1;
  }
  index.resources = std::move(document);
  index.resources_updated_at = now;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d community resource lists from API", members);
  return members;
}

// "google_play" -> "Google Play".
std::string label_of(const std::string &name) {
  std::string label = name;
  bool start = true;
  for (char &c : label) {
    if (c == '_') c = ' ';
    if (start && c != ' ') c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    start = c == ' ';
  }
  return label;
}

int load_v1_index(const lists_download_context *ctx, bool *stale) {
  logger_log(LOG_LEVEL_INFO, kModule, "Loading community lists from GitHub API");
  lists_api_fetch fetch;
  const std::string release_api = lists_community_v1_bases().release_api;
  fetch.full_url = release_api.c_str();
  fetch.cache_key = "community_index_github";
  fetch.request_label = "Community index GitHub";
  fetch.max_age_s = 3600;
  fetch.release_api = true;
  fetch.ctx = ctx;
  if (!lists_api_fetch_run("community index github", true, fetch)) {
    logger_log(LOG_LEVEL_ERR, kModule, "GitHub API request failed (status: %d, code: %d, curl: %ld, size: %zu)",
               fetch.outcome, static_cast<int>(fetch.response.http_code), static_cast<long>(fetch.response.curl_code),
               fetch.response.body.size());
    return -1;
  }
  *stale = fetch.outcome == HTTP_CACHE_STALE;
  return ruleset_community_index_from_release(fetch.response.body, *stale, ctx);
}

const index_entry *find_entry(const char *name) {
  if (!name) return nullptr;
  for (const auto &entry : g_index().entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

int ruleset_community_index_from_api(const std::string &body, bool stale, const lists_download_context *ctx) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsing community lists JSON");
  // Refused before the index in memory is dropped: it stays as good as it was.
  const json_parse_share share(body, kModule, "community lists JSON");
  if (!share) return -1;
  community_index &index = g_index();
  ruleset_clear_community_index();
  json_ptr document(json_tokener_parse(body.c_str()));
  if (!document) {
    log_transport(ctx, "Failed to parse community lists JSON");
    return -1;
  }
  if (!copy_text(document.get(), "base_url", index.base_url)) return refuse_index();
  json_object *lists = nullptr;
  if (!json_object_object_get_ex(document.get(), "lists", &lists) || !json_object_is_type(lists, json_type_array)) {
    log_transport(ctx, "No 'lists' array in community lists JSON");
    return -1;
  }
  int count = static_cast<int>(json_object_array_length(lists));
  if (count < 1 || count > COMMUNITY_INDEX_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid lists count: %d", count);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    json_object *item = json_object_array_get_idx(lists, i);
    if (!item || !json_object_is_type(item, json_type_object)) continue;
    const char *name = text_of(item, "name");
    if (!name || !*name) continue;
    index_entry entry;
    if (!entry_of(item, entry)) return refuse_index();
    index.entries.push_back(std::move(entry));
  }
  index.loaded_at = stale ? 0 : env_wall_time();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed %d community lists from API", static_cast<int>(index.entries.size()));
  return static_cast<int>(index.entries.size());
}

int ruleset_community_index_from_release(const std::string &body, bool stale, const lists_download_context *ctx) {
  const json_parse_share share(body, kModule, "GitHub API response");
  if (!share) return -1;
  json_ptr document(json_tokener_parse(body.c_str()));
  if (!document) {
    log_transport(ctx, "Failed to parse GitHub API response");
    return -1;
  }
  json_object *assets = nullptr;
  if (!json_object_object_get_ex(document.get(), "assets", &assets) || !json_object_is_type(assets, json_type_array)) {
    log_transport(ctx, "No 'assets' array in GitHub API response");
    return -1;
  }
  size_t count = json_object_array_length(assets);
  if (count < 1 || count > static_cast<size_t>(kV1AssetsMax)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid assets count: %zu", count);
    return -1;
  }
  ruleset_clear_community_index();
  // Only names up to kV1AssetNameMax can make or complete an entry: a
  // longer one is kept as none, so no asset name is copied at its length.
  std::vector<std::string> names(count);
  for (size_t i = 0; i < count; ++i) {
    const char *name = text_of(json_object_array_get_idx(assets, i), "name");
    if (name && strnlen(name, kV1AssetNameMax + 1) <= kV1AssetNameMax) names[i] = name;
  }
  // Whether a list has ranges is whether the release holds its range asset:
  // looked up by name, not looked for through every asset.
  const auto name_at = [&names](uint32_t at) { return std::string_view(names[at]); };
  text_index by_name;
  by_name.refresh(static_cast<uint32_t>(count), name_at);
  community_index &index = g_index();
  for (const std::string &asset : names) {
    if (index.entries.size() >= static_cast<size_t>(COMMUNITY_INDEX_MAX)) break;
    work_count(work_reader::community_index, 4 * asset.size() + 1);  // two suffixes, its label, its range asset
    if (asset.find("_ip.srs") != std::string::npos) continue;
    size_t dot = asset.find(".srs");
    if (dot == std::string::npos || dot + 4 != asset.size() || dot < 1 || dot > kV1NameMax) continue;
    index_entry entry;
    entry.name = asset.substr(0, dot);
    entry.label = label_of(entry.name);
    const std::string ipcidr = entry.name + "_ipcidr.mrs";
    entry.has_subnets = by_name.find(ipcidr, static_cast<uint32_t>(count), name_at) != text_index::NOT_FOUND;
    index.entries.push_back(std::move(entry));
  }
  if (index.entries.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "No valid .srs files found in GitHub release");
    return 0;
  }
  index.loaded_at = stale ? 0 : env_wall_time();
  logger_log(LOG_LEVEL_INFO, kModule, "Parsed %d community lists from GitHub API", static_cast<int>(index.entries.size()));
  return static_cast<int>(index.entries.size());
}

static long lists_api_fetch_once(const http_fetch_ctx_t &attempt, http_fetch_result_t &result, lists_api_fetch &fetch) {
  std::string url;
  if (fetch.endpoint) {
    std::string base;
    if (api_url_build(fetch.endpoint, attempt.use_fallback_api, base) != 0) {
      if (fetch.url_failure_module) logger_log(LOG_LEVEL_ERR, fetch.url_failure_module, "Failed to get API URL");
      result.status = -1;
      result.api_failed = true;
      return -1;
    }
    url = base + (fetch.url_part ? fetch.url_part : "") + "?mac=" + fetch.mac + "&gen=" + fetch.signature;
    if (url.size() > 511) {
      result.status = -1;
      result.api_failed = true;
      return -1;
    }
  } else {
    url = fetch.full_url ? fetch.full_url : "";
  }
  http_request_ptr request = http_request_create(url.c_str(), "GET");
  if (!request) {
    result.status = -1;
    result.api_failed = true;
    return -1;
  }
  if (fetch.release_api) {
    http_request_add_header(request.get(), "User-Agent", "Kestrelix/1.0");
    http_request_add_header(request.get(), "Accept", "application/vnd.github.v3+json");
  }
  int connect_s = fetch.endpoint && attempt.route == HTTP_FETCH_ROUTE_DIRECT ? 3 : 5;
  http_request_set_timeouts(request.get(), connect_s, 30);
  request->fetch_ctx = &attempt;
  request->label = fetch.request_label;
  const lists_download_context *ctx = fetch.ctx;
  if (ctx) {
    request->retry_proxy = lists_download_fallback_proxy(ctx);
    request->no_stale_fallback = ctx->network_allowed;
    request->stale_only = ctx->cache_only;
  }
  if (!attempt.proxy.empty())
    request->transport_proxy = attempt.proxy;
  else if (ctx && ctx->transport_proxy)
    request->transport_proxy = ctx->transport_proxy;
  fetch.response = http_response_t();
  int max_age = lists_download_is_forced(ctx) ? 0 : fetch.max_age_s;
  fetch.outcome = http_get_cached(request.get(), fetch.cache_key, &fetch.response, max_age);
  // The cache outcome stays in the fetch: the runner takes any non-zero
  // result status for a failure.
  if (fetch.outcome >= 0 && fetch.response.http_code == 200 && !fetch.response.body.empty()) return 0;
  if (fetch.response.curl_code == 6) dns_report_resolution_failure(fetch.dns_context);
  result.status = -1;
  result.network_failure = http_failure_is_network(-1, fetch.response.curl_code);
  if (fetch.release_api)
    result.external_failed = true;
  else
    result.api_failed = true;
  fetch.outcome = -1;
  return -1;
}

bool lists_api_fetch_run(const char *label, bool external, lists_api_fetch &fetch) {
  http_fetch_ctx_t direct;
  const http_fetch_ctx_t *attempt = fetch.ctx ? fetch.ctx->attempt : nullptr;
  if (!attempt && fetch.ctx && fetch.ctx->cache_only) attempt = &direct;
  http_fetch_result_t result;
  int rc = http_fallback_run(
      label, external, nullptr, attempt,
      [&fetch](const http_fetch_ctx_t &a, http_fetch_result_t &r) { return lists_api_fetch_once(a, r, fetch); },
      &result);
  return rc == 0 && fetch.outcome >= 0;
}

int lists_community_mode_is_v2() { return lists_community_mode() == 2 ? 1 : 0; }

const char *ruleset_community_mode_name() { return lists_community_mode() == 2 ? "v2" : "v1"; }

bool lists_api_credentials(std::string &mac, std::string &signature) {
  char identifier[32];
  mac.clear();
  signature.clear();
  if (!device_mac(identifier, sizeof identifier) || !is_valid_mac(identifier)) return false;
  if (api_request_signature(identifier, signature) != 0 || !is_hex_string(signature.c_str())) {
    signature.clear();
    return false;
  }
  mac = identifier;
  return true;
}

community_v1_bases lists_community_v1_bases() {
  std::string mirror = v1_mirror_base();
  if (!mirror.empty())
    return {mirror + "/release.json", mirror + "/download", mirror + "/subnets/ipv4", mirror + "/subnets/ipv6"};
  const std::string repository = KX_COMMUNITY_V1_REPOSITORY;
  return {"https://api.github.com/repos/" + repository + "/releases/latest",
          "https://github.com/" + repository + "/releases/latest/download",
          "https://raw.githubusercontent.com/" + repository + "/main/subnets/ipv4",
          "https://raw.githubusercontent.com/" + repository + "/main/subnets/ipv6"};
}

void ruleset_clear_community_index() {
  community_index &index = g_index();
  index.entries.clear();
  index.base_url.clear();
  index.loaded_at = 0;
  index.mode.clear();
  ruleset_clear_community_resources();
}

void ruleset_clear_community_resources() {
  g_index().resources.reset();
  g_index().resources_updated_at = 0;
}

bool ruleset_community_list_has_domains(const char *name) {
  const index_entry *entry = find_entry(name);
  return entry ? entry->has_domains : true;
}

bool ruleset_community_list_has_subnets(const char *name) {
  const index_entry *entry = find_entry(name);
  return entry ? entry->has_subnets : true;
}

int ruleset_json_object_size(json_object *value) {
  if (!value || !json_object_is_type(value, json_type_object)) return 0;
  return json_object_object_length(value);
}

int ruleset_cache_matches_mode(json_object *document) {
  json_object *version = nullptr;
  if (!document || !json_object_object_get_ex(document, "api_version", &version)) return 1;
  const char *text = json_object_get_string(version);
  return text && std::strcmp(text, ruleset_community_mode_name()) == 0 ? 1 : 0;
}

json_object *lists_read_json_object_file(const char *path, size_t limit, long long *mtime, bool *no_memory) {
  bool refused = false;
  if (no_memory) *no_memory = false;
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_size < 1 || static_cast<size_t>(st.st_size) > limit) return nullptr;
  const std::optional<std::string> text = file_read_all(path, &refused);
  const bool whole = text && text->size() <= limit;  // not grown since its size was taken
  if (!whole) {
    if (no_memory) *no_memory = refused;
    return nullptr;
  }
  const json_parse_share share(*text, kModule, path);
  if (no_memory) *no_memory = !share;
  if (!share) return nullptr;
  json_object *document = json_tokener_parse(text->c_str());
  if (!document || !json_object_is_type(document, json_type_object)) {
    if (document) json_object_put(document);
    return nullptr;
  }
  if (mtime) *mtime = static_cast<long long>(st.st_mtime);
  return document;
}

int ruleset_load_community_index_cache(bool allow_stale) {
  std::string path = env_path(COMMUNITY_INDEX_CACHE);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (!allow_stale && env_wall_time() - static_cast<long long>(st.st_mtime) > COMMUNITY_INDEX_FRESH_S) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Community lists cache is stale");
    return -1;
  }
  long long mtime = 0;
  json_ptr document(lists_read_json_object_file(path.c_str(), COMMUNITY_INDEX_CACHE_MAX, &mtime));
  if (!document) return -1;
  const char *mode = ruleset_community_mode_name();
  const char *cached = text_of(document.get(), "api_version");
  if (cached && std::strcmp(cached, mode) != 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Community index cache mode mismatch: cached=%s, current=%s, invalidating",
               cached, mode);
    return -1;
  }
  json_object *lists = nullptr;
  if (!json_object_object_get_ex(document.get(), "lists", &lists) || !json_object_is_type(lists, json_type_array) ||
      json_object_array_length(lists) == 0)
    return -1;
  ruleset_clear_community_index();
  community_index &index = g_index();
  for (size_t i = 0; i < json_object_array_length(lists) && index.entries.size() < COMMUNITY_INDEX_MAX; ++i) {
    json_object *item = json_object_array_get_idx(lists, i);
    if (!text_of(item, "name")) continue;
    index_entry entry;
    if (!entry_of(item, entry)) return refuse_index();
    index.entries.push_back(std::move(entry));
  }
  if (!copy_text(document.get(), "base_url", index.base_url)) return refuse_index();
  index.loaded_at = mtime;
  index.mode = mode;
  logger_log(LOG_LEVEL_INFO, kModule, "Loaded %d community lists from cache", static_cast<int>(index.entries.size()));
  return static_cast<int>(index.entries.size());
}

namespace {

// The entries in the form of the cache file; none when memory is short.
json_ptr index_entries_json(const community_index &index) {
  json_ptr lists(json_object_new_array_ext(static_cast<int>(index.entries.size())));
  if (!lists) return nullptr;
  for (const auto &entry : index.entries) {
    json_object *item = json_object_new_object();
    if (!json_push(lists.get(), item)) return nullptr;
    for (const auto &[key, text] : kEntryTexts) {
      const std::string &value = entry.*text;
      if ((text == &index_entry::name || !value.empty()) && !json_put(item, key, json_new_string(value))) return nullptr;
    }
    if (!json_put(item, "has_domains", json_object_new_boolean(entry.has_domains)) ||
        !json_put(item, "has_subnets", json_object_new_boolean(entry.has_subnets)))
      return nullptr;
  }
  return lists;
}

}  // namespace

bool ruleset_save_community_index_cache() {
  const community_index &index = g_index();
  json_ptr document(json_object_new_object());
  if (!document || (!index.base_url.empty() && !json_put(document.get(), "base_url", json_new_string(index.base_url))) ||
      !json_put(document.get(), "api_version", json_object_new_string(ruleset_community_mode_name())) ||
      !json_put(document.get(), "lists", index_entries_json(index).release())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the community lists cache");
    return false;
  }
  return save_cache_file(COMMUNITY_INDEX_CACHE, document.get(), COMMUNITY_INDEX_CACHE_MAX);
}

json_ptr ruleset_get_community_lists() {
  community_index &index = g_index();
  if (index.entries.empty() && ruleset_ensure_community_index(false, true, nullptr) > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Using cached community lists");
  int count = static_cast<int>(index.entries.size());
  if (count == 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "No community lists available yet");
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Using community lists from API (%d items)", count);
  json_ptr view(json_object_new_object());
  const std::string &base = index.base_url.empty() ? lists_community_v1_bases().release_download : index.base_url;
  if (!view || (count > 0 && !json_put(view.get(), "last_updated", json_object_new_int64(index.loaded_at))) ||
      !json_put(view.get(), "source", json_object_new_string(lists_community_mode_is_v2() ? "api" : "github")) ||
      !json_put(view.get(), "lists", index_entries_json(index).release()) ||
      !json_put(view.get(), "count", json_object_new_int(count)) ||
      !json_put(view.get(), "base_url", json_new_string(base)) ||
      !json_put(view.get(), "api_version", json_object_new_string(ruleset_community_mode_name()))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the community lists view");
    return nullptr;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Returned %d community lists", count);
  return view;
}

int ruleset_refresh_community_lists(const lists_download_context *ctx) {
  lists_download_context copy;
  if (ctx) copy = *ctx;
  http_fetch_ctx_t direct;
  if (copy.cache_only && !copy.attempt) copy.attempt = &direct;
  community_index &index = g_index();
  bool stale = false;
  if (lists_community_mode() == 2) {
    if (load_v2_index(&copy, &stale) <= 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to load community lists in %s mode", "v2");
      return 0;
    }
    index.mode = "v2";
    bool resources_stale = false;
    int resources = load_v2_resources(&copy, &resources_stale);
    if (resources > 0 && !resources_stale && index.resources &&
        save_cache_file(COMMUNITY_RESOURCES_CACHE, index.resources.get(), COMMUNITY_RESOURCES_CACHE_MAX))
      logger_log(LOG_LEVEL_DEBUG, kModule, "Saved %d community resource lists to cache", resources);
    int count = static_cast<int>(index.entries.size());
    if (!stale && count > 0 && ruleset_save_community_index_cache())
      logger_log(LOG_LEVEL_DEBUG, kModule, "Saved %d community lists to cache", count);
    if (!copy.require_resources || resources > 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d community lists", count);
      return count;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "Loaded %d community lists, but required community resources are unavailable",
               count);
    return 0;
  }
  int count = load_v1_index(&copy, &stale);
  if (count <= 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to load community lists in %s mode", "v1");
    return 0;
  }
  index.mode = "v1";
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d community lists", count);
  if (!stale) ruleset_save_community_index_cache();
  return count;
}

int ruleset_ensure_community_index(bool allow_network, bool allow_stale, const lists_download_context *ctx) {
  community_index &index = g_index();
  bool forced = ctx && ctx->forced && !ctx->cache_only;
  const char *mode = ruleset_community_mode_name();
  if (!index.mode.empty() && index.mode != mode) {
    logger_log(LOG_LEVEL_INFO, kModule, "Community mode changed (%s -> %s), invalidating community index",
               index.mode.c_str(), mode);
    ruleset_clear_community_index();
  }
  if (!forced) {
    if (!index.entries.empty() &&
        (allow_stale || (index.loaded_at > 0 && env_wall_time() - index.loaded_at <= COMMUNITY_INDEX_FRESH_S)))
      return static_cast<int>(index.entries.size());
    if (ruleset_load_community_index_cache(false) > 0) return static_cast<int>(index.entries.size());
  }
  if (allow_network && ruleset_refresh_community_lists(ctx) > 0) return static_cast<int>(index.entries.size());
  if (allow_stale && ruleset_load_community_index_cache(true) > 0) return static_cast<int>(index.entries.size());
  return 0;
}

int ruleset_ensure_community_index_for_download(const lists_download_context *ctx) {
  bool allow_stale = ctx && (ctx->cache_only || !ctx->network_allowed);
  return ruleset_ensure_community_index(true, allow_stale, ctx);
}

int ruleset_load_community_resources_cache() {
  const std::string path = env_path(COMMUNITY_RESOURCES_CACHE);
  long long mtime = 0;
  json_ptr document(lists_read_json_object_file(path.c_str(), COMMUNITY_RESOURCES_CACHE_MAX, &mtime));
  if (!document) return -1;
  const char *mode = ruleset_community_mode_name();
  const char *cached = text_of(document.get(), "api_version");
  if (cached && std::strcmp(cached, mode) != 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Community resources cache mode mismatch: cached=%s, current=%s, invalidating",
               cached, mode);
    return -1;
  }
  json_object *resources = nullptr;
  if (!json_object_object_get_ex(document.get(), "resources", &resources) ||
      !json_object_is_type(resources, json_type_object))
    return -1;
  const int members = ruleset_json_object_size(resources);
  if (members < 1) return -1;
  json_object_object_add(document.get(), "last_updated", json_object_new_int64(mtime));
  community_index &index = g_index();
  index.resources = std::move(document);
  index.resources_updated_at = mtime;
  logger_log(LOG_LEVEL_INFO, kModule, "Loaded %d community resource lists from cache", members);
  return members;
}

int ruleset_refresh_community_index_with_fallback() {
  ruleset_clear_community_index();
  int count = ruleset_refresh_community_lists(nullptr);
  if (count > 0) return count;
  logger_log(LOG_LEVEL_WARN, kModule, "Community metadata network stages exhausted, retrying with stale cache only");
  lists_download_context cache_only;
  cache_only.cache_only = true;
  cache_only.network_allowed = false;
  count = ruleset_refresh_community_lists(&cache_only);
  if (count > 0) return count;
  logger_log(LOG_LEVEL_WARN, kModule, "Community HTTP cache unavailable, retrying parsed metadata cache");
  count = ruleset_load_community_index_cache(true);
  if (count <= 0) return 0;
  if (lists_community_mode() == 2 && ruleset_load_community_resources_cache() <= 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Parsed community index cache is available, but required resources cache is missing");
    ruleset_clear_community_index();
    return 0;
  }
  return count;
}

void ruleset_discard_caches_of_other_mode() {
  const char *mode = ruleset_community_mode_name();
  for (const char *file : {COMMUNITY_INDEX_CACHE, COMMUNITY_RESOURCES_CACHE}) {
    const std::string path = env_path(file);
    bool no_memory = false;
    json_ptr document(lists_read_json_object_file(path.c_str(), COMMUNITY_RESOURCES_CACHE_MAX, nullptr, &no_memory));
    // A cache the memory cannot read now is not known to be of the other
    // mode: it stays.
    if (no_memory) continue;
    const char *cached = document ? text_of(document.get(), "api_version") : nullptr;
    if (!document || (cached && std::strcmp(cached, mode) != 0)) unlink(path.c_str());
  }
}
