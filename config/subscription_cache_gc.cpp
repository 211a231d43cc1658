// Whitelist cache marker and garbage collection of the subscription cache.
#include "config/subscription_cache_gc.h"

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <set>

#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "config/subscription_section.h"
#include "core/logger.h"
#include "platform/unique_dir.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";

bool whitelist_url(const config_record *config, const char **url) {
  if (!config || config->whitelist_proxy_is_opera || !config->whitelist_proxy || config->whitelist_proxy->empty())
    return false;
  if (!subscription_source_scheme_supported(config->whitelist_proxy->c_str())) return false;
  *url = config->whitelist_proxy->c_str();
  return true;
}

}  // namespace

int subscription_whitelist_cache_name(const config_record *config, std::string *out_name) {
  const char *url = nullptr;
  if (!whitelist_url(config, &url)) return 0;
  SubscriptionOptions options;
  subscription_options_init_whitelist(&options, config);
  uint64_t hash = 0;
  if (!subscription_cache_hash_for_url(url, &options, options.log_label, &hash)) return 0;
  if (out_name) *out_name = subscription_cache_file_name(hash);
  return 1;
}

int subscription_whitelist_cache_mark_active(const config_record *config) {
  std::string name;
  if (!subscription_whitelist_cache_name(config, &name)) return subscription_whitelist_marker_write("");
  return subscription_whitelist_marker_write(name);
}

int subscription_whitelist_cached_body_path(const config_record *config, std::string *out_path) {
  if (out_path) out_path->clear();
  std::string marked, current;
  if (!subscription_whitelist_marker_read(&marked) || !subscription_whitelist_cache_name(config, &current)) return 0;
  if (marked == current) return 0;
  std::string path = subscription_cache_dir() + "/" + marked;
  if (!subscription_cache_file_usable(path.c_str())) return 0;
  if (out_path) *out_path = path;
  return 1;
}

int subscription_cache_gc(const config_record *config, const apply_build &build) {
  if (!config) return -1;
  std::string dir_path = subscription_cache_dir();
  unique_dir dir(opendir(dir_path.c_str()));
  if (!dir) return 0;
  std::string marked;
  subscription_whitelist_marker_read(&marked);
  std::set<uint64_t> in_use;
  for (auto [s, b] : sections_with_builds(*config, build)) {
    if (!b.enabled) continue;
    SubscriptionOptions options;
    subscription_options_init(&options);
    subscription_options_for_section(&options, s, config);
    const char *name = s->uci_name.c_str();
    auto keep = [&](const char *url) {
      uint64_t hash = 0;
      if (subscription_cache_hash_for_url(url, &options, name, &hash)) in_use.insert(hash);
    };
    for (const auto &url : s->subscription_url) keep(url.c_str());
    // A failover subscription's pool is served from the same cache: its
    // file stays too.
    if (section_failover_is_subscription(s, b) && text_set(s->failover_proxy)) keep(s->failover_proxy->c_str());
  }
  const char *wl = nullptr;
  if (whitelist_url(config, &wl)) {
    SubscriptionOptions options;
    subscription_options_init_whitelist(&options, config);
    uint64_t hash = 0;
    if (subscription_cache_hash_for_url(wl, &options, options.log_label, &hash)) in_use.insert(hash);
  }
  int removed = 0;
  while (dirent *entry = readdir(dir.get())) {
    const char *name = entry->d_name;
    if (name[0] == '.') continue;
    size_t length = strlen(name);
    if (length < 7 || length - 6 > 31 || strcmp(name + length - 6, ".cache") != 0) continue;
    if (name == marked) continue;
    uint64_t number = strtoull(std::string(name, length - 6).c_str(), nullptr, 16);
    if (in_use.count(number)) continue;
    std::string path = dir_path + "/" + name;
    if (unlink(path.c_str()) == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "GC: removed stale subscription cache %s", name);
      removed++;
    }
  }
  return removed;
}
