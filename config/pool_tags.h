// Companions of the section pools: tag filters by words in proxy names, the
// tag cache in the runtime state (subscriptions.tags.<section>), and the
// per-URL subscription metadata of a section.
#pragma once

#include <string>
#include <vector>

#include "proxy/proxy_config.h"

struct section_build;
struct section_record;
struct SubscriptionResult;

struct ProxyTagFilter {
  std::vector<std::string> tokens;
  bool active = false;  // the list text was non-empty, even without tokens
};

int config_proxies_tag_filter_compile(const char *text, ProxyTagFilter *out);
int config_proxies_tag_filter_match(const char *name, const ProxyTagFilter &filter);
// Compacts the pool (and its generated names) in place; the number kept.
int config_proxies_filter_by_tags(const section_record *section, std::vector<ProxyConfigPtr> *proxies,
                                  std::vector<std::string> *names);
void config_proxies_cache_pool_tags(const section_record *section, const std::vector<ProxyConfigPtr> &proxies,
                                    const std::vector<std::string> &names);
void config_proxies_remove_pool_tags(const section_record *section);
void config_proxies_record_source_meta(const section_record *section, section_build &b, int index, const SubscriptionResult *result);
