// Community lists: mode, names, references and the downloads (see
// community_lists.h).
#include "lists/community_lists.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/http_parallel.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "lists/community_index.h"
#include "lists/list_body.h"
#include "lists/list_converter.h"
#include "platform/unique_dir.h"
#include "core/json_helpers.h"

namespace {

constexpr const char *kModule = "lists_downloader";
constexpr size_t kRefsMax = 256;

bool ends_with(const std::string &text, const char *suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The format a community artifact is stored in, by its file name.
int artifact_format(const std::string &target) {
  if (ends_with(target, ".srs")) return LISTS_FORMAT_SRS;
  if (ends_with(target, ".json")) return LISTS_FORMAT_JSON;
  return LISTS_FORMAT_TEXT;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// A name is used for a path or URL only when it is valid; a refused one is
// logged here, and the section loaders record it as unavailable.
bool name_usable(const std::string &name) {
  if (lists_community_name_is_valid(name.c_str())) return true;
  logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid community list name: %.64s", name.c_str());
  return false;
}

bool list_is_forced(const config_record *config, const section_record *section, const std::string &name) {
  if (name == "messengers" || starts_with(name, "cdn_")) return true;
  if (name == "meta" && config->meta_force_cidr) return true;
  if (name == "discord" && config->discord_voice) return true;
  return section && section->force_cidr_community;
}

struct refs_walk {
  const config_record *config;
  const apply_build &build;
  lists_community_refs *refs;
  bool subnets;
};

int collect_ref(const char *uci_name, void *user) {
  auto *walk = static_cast<refs_walk *>(user);
  if (kx_uci_get_bool("kestrelix", uci_name, "enabled", 1) == 0) return 0;
  std::string type, section, name;
  if (kx_uci_get("kestrelix", uci_name, "type", type) != 0 || type != "community") return 0;
  if (kx_uci_get("kestrelix", uci_name, "section", section) != 0 || section.empty()) return 0;
  if (kx_uci_get("kestrelix", uci_name, "name", name) != 0 || name.empty()) return 0;
  bool enabled_section = false;
  for (auto [s, sb] : sections_with_builds(*walk->config, walk->build))
    if (s && sb.enabled && s->uci_name == section) enabled_section = true;
  if (!enabled_section) return 0;
  auto &entries = walk->refs->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.name == name; });
  if (it == entries.end()) {
    if (entries.size() >= kRefsMax) {
      logger_log(LOG_LEVEL_WARN, kModule, "Too many community UCI refs, skipping: %.64s", name.c_str());
      return 0;
    }
    entries.push_back({name, false, false});
    it = entries.end() - 1;
  }
  (walk->subnets ? it->wants_subnets : it->wants_domains) = true;
  return 0;
}

// The items of one mode's batch. The same target asked for twice (two
// sections naming one list) is fetched once; it is required when any asker
// requires it.
struct batch_item {
  std::string url, target, cache_key;
  bool optional = false;
};

struct batch {
  std::vector<batch_item> items;
  void add(std::string url, std::string target, std::string key, bool optional) {
    for (auto &item : items)
      if (item.target == target) {
        item.optional = item.optional && optional;
        return;
      }
    items.push_back({std::move(url), std::move(target), std::move(key), optional});
  }
};

struct batch_labels {
  const char *label;
  const char *optional_failed;  // DEBUG, redacted URL
  const char *required_failed;  // ERR, target
  bool require_http_200;
};

// Runs the batch and writes every good body to its target through a
// temporary file and a rename: a failed, empty or cut answer never replaces
// the last good artifact. The number of errors.
int run_batch(const batch &work, const lists_download_context *ctx, const batch_labels &labels, int connect_s,
              int cache_max_age_s, int item_timeout_s) {
  if (work.items.empty()) return 0;
  http_multi_ptr multi = http_multi_create();
  if (!multi) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create multi context");
    return 1;
  }
  multi->connect_timeout_s = connect_s;
  multi->cache_max_age_s = lists_download_is_forced(ctx) ? 0 : cache_max_age_s;
  multi->label = labels.label;
  if (ctx) {
    multi->no_stale_fallback = ctx->network_allowed;
    multi->stale_only = ctx->cache_only;
    if (ctx->transport_proxy) multi->transport_proxy = ctx->transport_proxy;
    multi->retry_proxy = lists_download_fallback_proxy(ctx);
    multi->fetch_ctx = ctx->attempt;
  }
  int errors = 0;
  std::vector<int> added;
  for (const auto &item : work.items) {
    int index = http_multi_add(multi.get(), item.url.c_str(), item.cache_key.c_str(), nullptr);
    if (index < 0) {
      if (!item.optional) ++errors;
      added.push_back(-1);
      continue;
    }
    if (item.optional) http_multi_set_optional(multi.get(), index);
    added.push_back(index);
  }
  http_multi_perform(multi.get(), item_timeout_s);
  for (size_t i = 0; i < work.items.size(); ++i) {
    if (added[i] < 0) continue;
    const batch_item &item = work.items[i];
    const http_multi_item_t &result = multi->items[static_cast<size_t>(added[i])];
    bool ok = result.status == 0 && !result.response.body.empty() &&
              (!labels.require_http_200 || result.response.http_code == 200);
    // A body that is not sound for its file (an error page served with 200
    // in place of a binary rule set, a NUL in a text list) never replaces
    // the copy in place.
    if (ok) {
      const std::string reason = lists_body_unsound_reason(result.response.body, artifact_format(item.target));
      if (!reason.empty()) {
        logger_log(LOG_LEVEL_WARN, kModule, "Refused community list %s: %s",
                   http_url_redact(item.url.c_str()).c_str(), reason.c_str());
        ok = false;
      }
    }
    if (ok) lists_source_counters_count(ctx, result.source);
    if (!ok) {
      if (item.optional) {
        logger_log(LOG_LEVEL_DEBUG, kModule, labels.optional_failed, http_url_redact(item.url.c_str()).c_str());
      } else {
        logger_log(LOG_LEVEL_ERR, kModule, labels.required_failed, item.target.c_str());
        ++errors;
      }
      continue;
    }
    if (file_write_atomic(item.target.c_str(), result.response.body, 0644) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Write error: %s", item.target.c_str());
      ++errors;
      continue;
    }
    if (!item.optional && result.source == HTTP_MULTI_SOURCE_STALE_CACHE && !(ctx && ctx->cache_only)) ++errors;
  }
  return errors;
}

// Removes the files of the other mode (and, in v2, address files nobody
// asks for); keep decides per name.
template <typename Remove>
void clean_rulesets(const std::string &dir, Remove &&remove) {
  unique_dir d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::pair<std::string, const char *>> doomed;
  while (dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (const char *message = remove(name)) doomed.emplace_back(name, message);
  }
  for (const auto &[name, message] : doomed)
    if (unlink((dir + "/" + name).c_str()) == 0) logger_log(LOG_LEVEL_INFO, kModule, message, name.c_str());
}

bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

bool lists_community_name_is_valid(const char *name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  if (n < 1 || n > 64) return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

void lists_collect_community_refs(const config_record *config, const apply_build &build, lists_community_refs *out) {
  if (!out) return;
  out->entries.clear();
  if (!config) return;
  refs_walk domains{config, build, out, false};
  kx_uci_foreach_section("kestrelix", "domain_list", collect_ref, &domains);
  refs_walk subnets{config, build, out, true};
  kx_uci_foreach_section("kestrelix", "subnet_list", collect_ref, &subnets);
}

int lists_v1_release_url(const char *name, std::string &out) {
  out.clear();
  if (!name || !*name) return -1;
  out = lists_community_v1_bases().release_download + "/" + name + ".srs";
  return 0;
}

int lists_v1_subnet_artifacts_present(const char *name, bool ipv6) {
  if (!name || !*name) return 0;
  std::string base = lists_rulesets_dir() + "/" + name;
  return readable(base + "_subnets.txt") || (ipv6 && readable(base + "_subnets6.txt")) ? 1 : 0;
}

int lists_download_community_v2(const config_record *config, const apply_build &build, const lists_download_context *ctx) {
  if (!config) return 0;
  std::string mac, signature;
  if (!lists_api_credentials(mac, signature)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to initialize strict v2 community mode (secret key/token)");
    return 1;
  }
  bool use_fallback = ctx && ctx->attempt && ctx->attempt->use_fallback_api;
  std::string api;
  if (api_url_build("community-lists", use_fallback, api) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to resolve v2 community API base URL");
    return 1;
  }
  if (ruleset_ensure_community_index_for_download(ctx) <= 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load community index for strict v2 mode");
    return 1;
  }
  lists_community_refs refs;
  lists_collect_community_refs(config, build, &refs);
  std::vector<std::string> forced;
  for (auto [section, sb] : sections_with_builds(*config, build))
    if (section && sb.enabled && section->force_cidr_community)
      for (const auto &name : section->community_lists)
        if (forced.size() < 128 && std::find(forced.begin(), forced.end(), name) == forced.end())
          forced.push_back(name);

  bool ipv6 = ctx && ctx->ipv6;
  std::string dir = lists_rulesets_dir();
  auto exempt = [&](const std::string &file, size_t suffix) {
    if (starts_with(file, "messengers_") || starts_with(file, "discord_") || starts_with(file, "cdn_")) return true;
    if (starts_with(file, "meta_") && config->meta_force_cidr) return true;
    std::string list = file.substr(0, file.size() - suffix);
    if (std::find(forced.begin(), forced.end(), list) != forced.end()) return true;
    for (const auto &ref : refs.entries)
      if (ref.wants_subnets && ref.name == list) return true;
    return false;
  };
  clean_rulesets(dir, [&](const std::string &file) -> const char * {
    if (file.size() > 4 && ends_with(file, ".srs") && !starts_with(file, "remote-mixed-") &&
        !starts_with(file, "excluded-mixed-"))
      return "Removed v1 SRS file: %s";
    if (ends_with(file, "_subnets.txt")) return "Removed v1 subnets file: %s";
    if (file.size() > 10 && ends_with(file, "_ipv4.json") && !config->download_cidr_ipv4 && !exempt(file, 10))
      return "Removed disabled CIDR file: %s";
    if (file.size() > 10 && ends_with(file, "_ipv6.json") && !(config->download_cidr_ipv6 && ipv6) && !exempt(file, 10))
      return "Removed disabled CIDR file: %s";
    return nullptr;
  });

  batch work;
  auto add = [&](const std::string &name, bool domains, bool v4, bool v6) {
    if (!name_usable(name)) return;
    std::string query = "?mac=" + mac + "&gen=" + signature;
    std::string url = api + "/" + name + query;
    if (domains && ruleset_community_list_has_domains(name.c_str()))
      work.add(url, dir + "/" + name + "_domains.json", "v2_" + name + "_domains.json", false);
    if (!ruleset_community_list_has_subnets(name.c_str())) return;
    if (v4) work.add(url + "&type=ipv4", dir + "/" + name + "_ipv4.json", "v2_" + name + "_ipv4.json", true);
    if (v6 && ipv6) work.add(url + "&type=ipv6", dir + "/" + name + "_ipv6.json", "v2_" + name + "_ipv6.json", true);
  };
  for (auto [section, sb] : sections_with_builds(*config, build)) {
    if (!section || !sb.enabled) continue;
    for (const auto &name : section->community_lists) {
      bool force = list_is_forced(config, section, name);
      add(name, true, force || config->download_cidr_ipv4, force || config->download_cidr_ipv6);
    }
  }
  for (const auto &name : config->excluded_community_lists)
    add(name, true, config->download_cidr_ipv4, config->download_cidr_ipv6);
  for (const auto &ref : refs.entries) add(ref.name, ref.wants_domains, ref.wants_subnets, ref.wants_subnets);

  int errors = run_batch(work, ctx,
                         {"Community lists v2", "Optional v2 download not available: %s", "Failed to download v2: %s",
                          true},
                         5, 3600, 30);
  for (const auto &ref : refs.entries) {
    if (!ref.wants_subnets) continue;
    std::string base = dir + "/" + ref.name;
    if (!lists_community_name_is_valid(ref.name.c_str()) ||
        !(readable(base + "_ipv4.json") || (ipv6 && readable(base + "_ipv6.json")))) {
      lists_log_transport_error(ctx, "Missing v2 community subnet artifacts: %.64s", ref.name.c_str());
      ++errors;
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "v2 community lists download complete, %d errors", errors);
  return errors;
}

int lists_download_community_v1(const config_record *config, const apply_build &build, const lists_download_context *ctx) {
  if (!config) return 0;
  bool indexed = ruleset_ensure_community_index_for_download(ctx) > 0;
  if (!indexed)
    logger_log(LOG_LEVEL_WARN, kModule,
               "Community lists v1 index unavailable; subnet downloads will be skipped for this pass");
  lists_community_refs refs;
  lists_collect_community_refs(config, build, &refs);
  std::string dir = lists_rulesets_dir();
  clean_rulesets(dir, [](const std::string &file) -> const char * {
    if ((file.size() >= 14 && ends_with(file, "_domains.json")) ||
        (file.size() >= 11 && (ends_with(file, "_ipv4.json") || ends_with(file, "_ipv6.json"))))
      return "Removed v2 file: %s";
    return nullptr;
  });
  bool ipv6 = ctx && ctx->ipv6;
  const community_v1_bases bases = lists_community_v1_bases();
  auto has_subnets = [&](const std::string &name) {
    return indexed && ruleset_community_list_has_subnets(name.c_str());
  };
  batch work;
  int errors = 0;
  auto add = [&](const std::string &name, bool rule_set, bool subnets) {
    if (!name_usable(name)) return;
    std::string url;
    if (rule_set && lists_v1_release_url(name.c_str(), url) == 0)
      work.add(url, dir + "/" + name + ".srs", "list_" + name, false);
    if (!subnets || !has_subnets(name)) return;
    work.add(bases.subnets_v4 + "/" + name + ".lst", dir + "/" + name + "_subnets.txt", "list_" + name + "_subnets",
             true);
    if (ipv6)
      work.add(bases.subnets_v6 + "/" + name + ".lst", dir + "/" + name + "_subnets6.txt",
               "list_" + name + "_subnets6", true);
  };
  for (auto [section, sb] : sections_with_builds(*config, build))
    if (section && sb.enabled)
      for (const auto &name : section->community_lists) add(name, true, true);
  for (const auto &ref : refs.entries) add(ref.name, ref.wants_domains, ref.wants_subnets);
  for (const auto &name : config->excluded_community_lists) add(name, true, true);

  errors += run_batch(work, ctx, {"Community lists v1", "Optional download not available: %s", "Failed to download: %s", false},
                      HTTP_DEFAULT_CONNECT_TIMEOUT_S, 3600, 120);
  for (const auto &ref : refs.entries) {
    if (!ref.wants_subnets || !has_subnets(ref.name) || !lists_community_name_is_valid(ref.name.c_str())) continue;
    if (!lists_v1_subnet_artifacts_present(ref.name.c_str(), ipv6)) {
      lists_log_transport_error(ctx, "Missing v1 community subnet artifacts: %.64s", ref.name.c_str());
      ++errors;
    }
  }
  return errors;
}
