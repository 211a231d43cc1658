// The subscription cache as the configuration sees it: the whitelist
// subscription's cache file and its marker, and the collection of cache
// files no configured subscription keys any more.
#pragma once

#include <string>

struct apply_build;
struct config_record;

// 1 with the cache file name of settings.whitelist_proxy when that source is
// a subscription of a supported scheme (not the installed Opera Proxy).
int subscription_whitelist_cache_name(const config_record *config, std::string *out_name);
// 0 or -1.
int subscription_whitelist_cache_mark_active(const config_record *config);
// 1 with the path of the file the marker names when it differs from the
// current whitelist cache name and is usable; else 0 and an empty path.
int subscription_whitelist_cached_body_path(const config_record *config, std::string *out_path);
// Files removed; 0 without a cache directory; -1 without a configuration.
// A failover subscription keeps its file while the build leaves the failover
// on.
int subscription_cache_gc(const config_record *config, const apply_build &build);
