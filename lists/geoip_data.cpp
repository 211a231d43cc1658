// GeoIP codes, file clean-up, the index and the download (see geoip_data.h).
#include "lists/geoip_data.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/config_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/http_cache.h"
#include "core/json_helpers.h"
#include "core/json_pull.h"
#include "core/utf8_text.h"
#include "lists/community_index.h"
#include "lists/community_mode.h"
#include "platform/json_ptr.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kModule = "lists_geoip";
constexpr size_t kQuotedCodeMax = 8;  // a refused index code as the log quotes it
constexpr size_t kIndexMax = 256;

std::string geoip_dir() { return env_path("/tmp/kestrelix/geoip"); }

const char *outcome_word(int outcome) {
  if (outcome == HTTP_CACHE_DOWNLOADED) return "refreshed";
  if (outcome == HTTP_CACHE_STALE) return "stale";
  return "unchanged";
}

// A text member of the index in its JSON text form, cut to the field size.
std::string field_of(json_object *object, const char *key, size_t size) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) || !value) return {};
  const char *text = json_object_get_string(value);
  std::string out = text ? text : "";
  if (out.size() > size - 1) out.resize(size - 1);
  return out;
}

// An index URL part may only name a path below the endpoint: no scheme, no
// host, no query, no climbing.
bool url_part_is_safe(const std::string &part) {
  if (part.empty() || part[0] != '/' || part.find("..") != std::string::npos) return false;
  for (char c : part)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

lists_api_fetch geoip_fetch(const lists_download_context *ctx, const std::string &mac, const std::string &signature,
                            const char *request_label, const char *cache_key, const char *url_part, int max_age_s) {
  lists_api_fetch fetch;
  fetch.endpoint = "geoip";
  fetch.url_part = url_part;
  fetch.mac = mac.c_str();
  fetch.signature = signature.c_str();
  fetch.cache_key = cache_key;
  fetch.request_label = request_label;
  fetch.dns_context = "GeoIP";
  fetch.url_failure_module = kModule;
  fetch.max_age_s = max_age_s;
  fetch.ctx = ctx;
  return fetch;
}

}  // namespace

bool geoip_code_is_valid(const char *code) {
  if (!code) return false;
  size_t n = std::strlen(code);
  if (n < 1 || n > 7) return false;
  for (const char *p = code; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  return true;
}

std::vector<std::string> geoip_collect_active_codes(const config_record *config) {
  std::vector<std::string> codes;
  if (!config) return codes;
  for (size_t i = 0; i < config->excluded_geoip.size() && codes.size() < 256; ++i) {
    const char *value = config->excluded_geoip[i].c_str();
    if (!*value) continue;
    if (!geoip_code_is_valid(value)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid geoip code: %.16s", value);
      continue;
    }
    std::string code = value;
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return codes;
}

void geoip_collect_garbage(const config_record *config, bool ipv6) {
  std::vector<std::string> active = geoip_collect_active_codes(config);
  std::string dir = env_path("/tmp/kestrelix/geoip");
  unique_dir d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> remove;
  while (dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name.size() < 9) continue;
    std::string tail = name.substr(name.size() - 8);
    if (tail != "_v4.json" && tail != "_v6.json") continue;
    std::string code = name.substr(0, name.size() - 8);
    if (code.empty() || code.size() > 7) continue;
    bool is_v6 = tail == "_v6.json";
    if ((is_v6 && !ipv6) || std::find(active.begin(), active.end(), code) == active.end()) remove.push_back(name);
  }
  for (const auto &name : remove)
    if (unlink((dir + "/" + name).c_str()) == 0) logger_log(LOG_LEVEL_INFO, kModule, "GC removed %s", name.c_str());
}

std::string geoip_list_path(const char *code, bool ipv6) {
  return geoip_dir() + "/" + (code ? code : "") + (ipv6 ? "_v6.json" : "_v4.json");
}

const char *geoip_list_status_text(geoip_list_status status) {
  switch (status) {
    case geoip_list_status::read: return "read";
    case geoip_list_status::missing: return "missing";
    case geoip_list_status::unreadable: return "its file cannot be read whole";
    case geoip_list_status::not_array: return "its file is not a JSON array";
    case geoip_list_status::no_memory: return "its file holds an entry larger than the memory available";
  }
  return "its file cannot be read whole";
}

geoip_list_status geoip_load_list(const char *code, bool ipv6, lists_entry_fn entry) {
  if (!geoip_code_is_valid(code)) return geoip_list_status::missing;
  const std::string path = geoip_list_path(code, ipv6);
  if (access(path.c_str(), F_OK) != 0) return geoip_list_status::missing;
  json_pull_reader in(path.c_str());
  json_token token = in.next();
  const bool array = token == json_token::array_begin;
  if (array) {
    while ((token = in.next()) != json_token::array_end && token != json_token::error) {
      if (token == json_token::string && entry) entry(in.text());
      if ((token == json_token::object_begin || token == json_token::array_begin) && !in.skip()) break;
    }
  } else if (token == json_token::object_begin && !in.skip()) {
    token = json_token::error;
  }
  // Whatever the top value, the file must be one whole JSON document.
  if (token != json_token::error) token = in.next();
  if (token == json_token::end) {
    if (array) return geoip_list_status::read;
    logger_log(LOG_LEVEL_WARN, kModule, "%s is not a JSON array", path.c_str());
    return geoip_list_status::not_array;
  }
  switch (in.error()) {
    case json_pull_error::no_memory:
    case json_pull_error::unreadable:
      logger_log(LOG_LEVEL_ERR, kModule, "GeoIP list %s %s", path.c_str(), json_pull_error_text(in.error()));
      return in.error() == json_pull_error::no_memory ? geoip_list_status::no_memory : geoip_list_status::unreadable;
    default:
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse %s", path.c_str());
      return geoip_list_status::unreadable;
  }
}

int geoip_write_atomic(const char *path, const std::string &data) {
  if (data.empty()) return -1;
  if (file_write_atomic(path, data, 0644) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to atomically write %s", path);
    return -1;
  }
  return 0;
}

int geoip_load_index(std::vector<geoip_index_entry> &out) {
  out.clear();
  std::string path = geoip_dir() + "/index.json";
  bool no_memory = false;
  auto text = file_read_all(path.c_str(), &no_memory);
  if (no_memory) return GEOIP_INDEX_NO_MEMORY;
  if (!text) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Index not loaded yet: %s", path.c_str());
    return -1;
  }
  const json_parse_share share(*text, kModule, path.c_str());
  if (!share) return GEOIP_INDEX_NO_MEMORY;
  json_ptr index(json_tokener_parse(text->c_str()));
  if (!index) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse index: %s", path.c_str());
    return -1;
  }
  json_object *codes = nullptr;
  if (!json_object_is_type(index.get(), json_type_object) || !json_object_object_get_ex(index.get(), "codes", &codes) ||
      !json_object_is_type(codes, json_type_array)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Index missing 'codes' array");
    return -1;
  }
  for (size_t i = 0; i < json_object_array_length(codes) && i < kIndexMax; ++i) {
    json_object *item = json_object_array_get_idx(codes, i);
    json_object *code = nullptr;
    if (!item || !json_object_object_get_ex(item, "code", &code) || !json_object_is_type(code, json_type_string) ||
        !*json_object_get_string(code))
      continue;
    geoip_index_entry entry;
    entry.code = field_of(item, "code", 8);
    entry.label = field_of(item, "label", 64);
    entry.region = field_of(item, "region", 16);
    entry.ipv4_url = field_of(item, "ipv4_url", 160);
    entry.ipv6_url = field_of(item, "ipv6_url", 160);
    entry.version = field_of(item, "version", 32);
    out.push_back(std::move(entry));
  }
  return 0;
}

int geoip_download_family(const geoip_index_entry &entry, bool ipv6, const lists_download_context *ctx) {
  const std::string &part = ipv6 ? entry.ipv6_url : entry.ipv4_url;
  if (part.empty()) return 0;
  int family = ipv6 ? 6 : 4;
  // The code and the URL part come from the network: neither forms a path or
  // URL unless it is one we would have built ourselves.
  if (!geoip_code_is_valid(entry.code.c_str()) || !url_part_is_safe(part)) {
    logger_log(LOG_LEVEL_WARN, kModule, "GeoIP %s/v%d: refusing index entry", utf8_log_quote(entry.code, kQuotedCodeMax).c_str(),
               family);
    return -1;
  }
  std::string mac, signature;
  if (!lists_api_credentials(mac, signature)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get LAN secret key");
    return -1;
  }
  std::string key = "geoip_" + entry.code + "_v" + std::to_string(family);
  lists_api_fetch fetch = geoip_fetch(ctx, mac, signature, ipv6 ? "GeoIP family v6" : "GeoIP family v4", key.c_str(),
                                      part.c_str(), 0);
  if (!lists_api_fetch_run(ipv6 ? "geoip family v6" : "geoip family v4", false, fetch)) {
    logger_log(LOG_LEVEL_ERR, kModule, "GeoIP %s/v%d download failed", entry.code.c_str(), family);
    return -1;
  }
  lists_source_counters_count(ctx, fetch.outcome);
  std::string path = geoip_dir() + "/" + entry.code + "_v" + std::to_string(family) + ".json";
  if (geoip_write_atomic(path.c_str(), fetch.response.body) != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "GeoIP %s/v%d %s (%zu bytes)", entry.code.c_str(), family,
             outcome_word(fetch.outcome), fetch.response.body.size());
  return 0;
}

int geoip_download(const config_record *config, const lists_download_context *ctx) {
  if (!config || lists_community_mode() != 2) return 0;
  lists_download_context copy;
  if (ctx) copy = *ctx;
  http_fetch_ctx_t direct;
  if (copy.cache_only && !copy.attempt) copy.attempt = &direct;

  bool refresh_failed = false;
  std::string dir = geoip_dir();
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    refresh_failed = true;
  } else {
    std::string mac, signature;
    if (!lists_api_credentials(mac, signature)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get LAN secret key");
      refresh_failed = true;
    } else {
      lists_api_fetch fetch = geoip_fetch(&copy, mac, signature, "GeoIP index", "geoip_index", nullptr, 60);
      if (!lists_api_fetch_run("geoip index", false, fetch)) {
        logger_log(LOG_LEVEL_ERR, kModule, "Index refresh failed (no body)");
        refresh_failed = true;
      } else if (geoip_write_atomic((dir + "/index.json").c_str(), fetch.response.body) != 0) {
        refresh_failed = true;
      } else {
        logger_log(LOG_LEVEL_DEBUG, kModule, "Index %s (%zu bytes)", outcome_word(fetch.outcome),
                   fetch.response.body.size());
      }
    }
  }
  if (refresh_failed && copy.counters) ++copy.counters->geoip_index_unavailable;

  std::vector<std::string> codes = geoip_collect_active_codes(config);
  if (codes.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No active geoip codes - skipping download");
    return 0;
  }
  if (mkdir_p(dir.c_str(), 0755) != 0) return -1;
  if (refresh_failed) logger_log(LOG_LEVEL_ERR, kModule, "GeoIP index refresh failed, trying the existing local index");
  std::vector<geoip_index_entry> index;
  if (geoip_load_index(index) != 0) {
    bool bootstrap = copy.attempt && copy.attempt->route != HTTP_FETCH_ROUTE_DIRECT;
    logger_log(bootstrap ? LOG_LEVEL_WARN : LOG_LEVEL_ERR, kModule, "Index not available, cannot download GeoIP");
    return -1;
  }
  int errors = 0;
  for (const auto &code : codes) {
    auto entry = std::find_if(index.begin(), index.end(), [&](const auto &e) { return e.code == code; });
    if (entry == index.end()) {
      logger_log(LOG_LEVEL_WARN, kModule, "Unknown geoip code %s (not in index)", code.c_str());
      ++errors;
      continue;
    }
    if (geoip_download_family(*entry, false, &copy) != 0) ++errors;
    if (copy.ipv6 && geoip_download_family(*entry, true, &copy) != 0) ++errors;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "GeoIP download done: %d codes, %d errors", static_cast<int>(codes.size()),
             errors);
  return errors;
}
