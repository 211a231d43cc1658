// Tag filters, the runtime-state tag cache and subscription metadata of a
// section's pool.
#include "config/pool_tags.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/utf8_text.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kModule = "config_proxies";

bool boundary(unsigned char c, bool before) {
  if (c >= 128) return true;
  const char *set = before ? " [({|#,.-_/:" : " ])}|#,.-_/:";
  return c && strchr(set, c);
}

const char *pool_name(const std::vector<ProxyConfigPtr> &proxies, const std::vector<std::string> &names, size_t i) {
  if (proxies[i] && !proxies[i]->name.empty()) return proxies[i]->name.c_str();
  if (i < names.size() && !names[i].empty()) return names[i].c_str();
  return nullptr;
}

// A name's tag: its first word, at most 63 bytes, cut on a character
// boundary.
std::string first_word(const char *name) {
  std::string_view text(name);
  text = text.substr(0, std::min(text.find(' '), text.size()));
  return std::string(text.substr(0, utf8_cut_length(text, 63)));
}

}  // namespace

int config_proxies_tag_filter_compile(const char *text, ProxyTagFilter *out) {
  *out = ProxyTagFilter{};
  if (!text || !*text) return 0;
  out->active = true;
  std::string_view all(text);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t start = all.find_first_not_of(" ,\t\n", pos);
    if (start == std::string_view::npos) break;
    size_t end = all.find_first_of(" ,\t\n", start);
    if (end == std::string_view::npos) end = all.size();
    out->tokens.emplace_back(all.substr(start, end - start));
    pos = end;
  }
  return 0;
}

int config_proxies_tag_filter_match(const char *name, const ProxyTagFilter &filter) {
  if (!name || !*name) return 0;
  size_t length = strlen(name);
  for (const std::string &token : filter.tokens) {
    if (token.empty()) continue;
    if (token.find_first_of("*?[") != std::string::npos) {
      if (fnmatch(token.c_str(), name, FNM_CASEFOLD) == 0) return 1;
      continue;
    }
    for (size_t at = 0; at + token.size() <= length; at++) {
      if (strncasecmp(name + at, token.c_str(), token.size()) != 0) continue;
      bool left = at == 0 || boundary(static_cast<unsigned char>(name[at - 1]), true);
      size_t after = at + token.size();
      bool right = after == length || boundary(static_cast<unsigned char>(name[after]), false);
      if (left && right) return 1;
    }
  }
  return 0;
}

int config_proxies_filter_by_tags(const section_record *section, std::vector<ProxyConfigPtr> *proxies,
                                  std::vector<std::string> *names) {
  ProxyTagFilter include, exclude;
  config_proxies_tag_filter_compile(text_value(section->subscription_include_tags), &include);
  config_proxies_tag_filter_compile(text_value(section->subscription_exclude_tags), &exclude);
  std::vector<ProxyConfigPtr> kept;
  std::vector<std::string> kept_names;
  static const std::vector<std::string> no_names;
  const std::vector<std::string> &all_names = names ? *names : no_names;
  int by_include = 0, by_exclude = 0;
  for (size_t i = 0; i < proxies->size(); i++) {
    const char *name = pool_name(*proxies, all_names, i);
    if (include.active && !config_proxies_tag_filter_match(name, include)) {
      by_include++;
      continue;
    }
    if (exclude.active && config_proxies_tag_filter_match(name, exclude)) {
      by_exclude++;
      continue;
    }
    kept_names.push_back(i < all_names.size() ? all_names[i] : std::string());
    kept.push_back(std::move((*proxies)[i]));
  }
  const char *section_name = section->uci_name.c_str();
  if (by_include > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: filtered %d proxies by include tags", section_name, by_include);
  if (by_exclude > 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: filtered %d proxies by exclude tags", section_name, by_exclude);
  *proxies = std::move(kept);
  if (names) *names = std::move(kept_names);
  return int(proxies->size());
}

void config_proxies_cache_pool_tags(const section_record *section, const std::vector<ProxyConfigPtr> &proxies,
                                    const std::vector<std::string> &names) {
  if (!section || section->uci_name.empty() || proxies.empty()) return;
  const char *key = section->uci_name.c_str();
  std::vector<std::string> words;
  for (size_t i = 0; i < proxies.size(); i++) {
    const char *name = pool_name(proxies, names, i);
    if (!name) continue;
    std::string word = first_word(name);
    if (!word.empty()) words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  json_ptr array(json_object_new_array());
  for (const std::string &word : words) json_object_array_add(array.get(), json_object_new_string(word.c_str()));
  auto fail = [&] { logger_log(LOG_LEVEL_WARN, kModule, "Failed to cache proxy pool tags for section %s", key); };
  if (strlen(key) >= 256 || strchr(key, '/') || strstr(key, "..")) return fail();
  runtime_state_txn txn;
  if (!txn.ok()) return fail();
  json_object *subs = json_get_or_add_object(txn.doc(), "subscriptions", true);
  json_object *tags = subs ? json_get_or_add_object(subs, "tags", true) : nullptr;
  if (!tags) return fail();
  json_object *old = nullptr;
  if (json_object_object_get_ex(tags, key, &old) && json_object_equal(old, array.get())) return;
  json_object_object_add(tags, key, array.release());
  if (txn.save() != 0) fail();
}

void config_proxies_remove_pool_tags(const section_record *section) {
  if (!section || section->uci_name.empty()) return;
  if (runtime_state_delete_subscription_tag(section->uci_name.c_str()) < 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove stale subscription tags cache for %s",
               section->uci_name.c_str());
}

void config_proxies_record_source_meta(const section_record *section, section_build &b, int index, const SubscriptionResult *result) {
  if (!section || index < 0) return;
  if (!b.subscription_sources_meta) b.subscription_sources_meta.reset(json_object_new_array());
  if (!b.subscription_sources_meta) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate subscription_sources_meta for section %s",
               section->uci_name.c_str());
    return;
  }
  json_object *entry = json_object_new_object();
  json_object_object_add(entry, "url_index", json_object_new_int(index + 1));
  if (result) {
    if (!result->profile_title.empty())
      json_object_object_add(entry, "subscription_name", json_object_new_string(result->profile_title.c_str()));
    const SubscriptionUserinfo &u = result->userinfo;
    if (u.has_upload) json_object_object_add(entry, "upload_bytes", json_object_new_int64(int64_t(u.upload_bytes)));
    if (u.has_download)
      json_object_object_add(entry, "download_bytes", json_object_new_int64(int64_t(u.download_bytes)));
    if (u.has_total) json_object_object_add(entry, "total_bytes", json_object_new_int64(int64_t(u.total_bytes)));
    if (u.has_expire) json_object_object_add(entry, "expire_at", json_object_new_int64(int64_t(u.expire_at)));
  }
  json_object_array_put_idx(b.subscription_sources_meta.get(), size_t(index), entry);
}
