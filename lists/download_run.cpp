// The list download run (see download_run.h).
#include "lists/download_run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/config_record.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/validators.h"
#include "lists/list_body.h"
#include "lists/list_names.h"
#include "lists/community_lists.h"
#include "lists/community_mode.h"
#include "lists/geoip_data.h"
#include "lists/list_converter.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kRunModule = "config_lists";
constexpr const char *kLoaderModule = "lists_loader";
lists_sections_check_fn g_sections_check = nullptr;

enum class pass_kind { domain, subnet, mixed, excluded, global_excluded };

struct pass_spec {
  pass_kind kind;
  const char *tag_kind;
  const char *label;
  lists_converter_fn converter;
};

const pass_spec kPasses[] = {
    {pass_kind::domain, "remote", "remote domain", lists_converter_domains_to_ruleset},
    {pass_kind::subnet, "remote-ip", "remote subnet", lists_converter_cidrs_to_ruleset},
    {pass_kind::mixed, "remote-mixed", "mixed", lists_converter_mixed_to_ruleset},
    {pass_kind::excluded, "excluded-mixed", "excluded", lists_converter_mixed_to_ruleset},
    {pass_kind::global_excluded, nullptr, "global excluded", lists_converter_mixed_to_ruleset},
};

bool uses_registry(pass_kind k) { return k == pass_kind::domain || k == pass_kind::subnet || k == pass_kind::mixed; }

const config_list *pass_lists(const section_record &s, pass_kind k) {
  switch (k) {
    case pass_kind::domain: return &s.user_domain_lists;
    case pass_kind::subnet: return &s.user_subnet_lists;
    case pass_kind::mixed: return &s.user_lists;
    case pass_kind::excluded: return &s.excluded_lists;
    default: return nullptr;
  }
}

bool path_has_content(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  unique_dir d(opendir(path.c_str()));
  while (dirent *e = d ? readdir(d.get()) : nullptr)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return true;
  return false;
}

// The plain rules of an AdGuard text ("||name^" and hosts lines) as a mixed
// list: what the engine cannot decompile from its AdGuard conversion. ""
// when there are none, or when the memory for them was refused.
std::string adguard_plain_rules(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    std::string_view name;
    if (line.substr(0, 2) == "||" && line.size() > 3 && line.back() == '^') {
      name = line.substr(2, line.size() - 3);
    } else if (line.substr(0, 8) == "0.0.0.0 " || line.substr(0, 10) == "127.0.0.1 ") {
      name = line.substr(line.find(' ') + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      size_t end = name.find_first_of(" \t#");
      if (end != std::string_view::npos) name = name.substr(0, end);
    }
    if (name.empty() || !is_valid_hostname(name)) continue;
    if (!alloc_try_append(&out, name.data(), name.size()) || !alloc_try_append(&out, "\n", 1)) return {};
  }
  return out;
}

struct entry_job {
  lists_download_run *run;
  const pass_spec *pass;
  const section_record *section;  // none in the global pass
  const char *url;
};

// A downloaded list on its way to the rule-set files of its tag.
struct list_publish {
  const pass_spec &pass;
  const char *url;
  const std::string &body;
  const std::string &tag;
  std::string json, srs, count, redacted;
  bool block;
};

enum class publish_outcome { published, failed, refused, unknown_format };

// A JSON list is normalised, a text list converted: both become the JSON rule set of the tag.
publish_outcome publish_ruleset_list(const list_publish &p, bool json_format) {
  const std::string &json = p.json, &count = p.count, &body = p.body, &tag = p.tag;
  const pass_spec &pass = p.pass;
  int rc = json_format ? lists_normalize_json_list(json.c_str(), body.data(), body.size(), p.url, pass.label)
                       : lists_convert_and_publish(json.c_str(), body.c_str(), pass.converter);
  if (rc != 0) return publish_outcome::failed;
  lists_ruleset_keep_form(tag.c_str(), true, false);
  if (p.block && lists_write_count_from_ruleset(json.c_str(), count.c_str()) != 0)
    logger_log(LOG_LEVEL_ERR, kLoaderModule, "Failed to publish block count for %s", tag.c_str());
  return publish_outcome::published;
}

publish_outcome publish_srs_list(const list_publish &p) {
  const std::string &json = p.json, &srs = p.srs, &count = p.count, &body = p.body, &tag = p.tag;
  const pass_spec &pass = p.pass;
  const bool block = p.block;
  std::string_view bytes = lists_srs_bytes(body);
  if (lists_publish_srs_bytes(srs.c_str(), bytes.data(), bytes.size()) != 0) return publish_outcome::failed;
  if (block) {
    if (lists_publish_json_sidecar(srs.c_str(), json.c_str()) != 0) {
      unlink(json.c_str());
      logger_log(LOG_LEVEL_ERR, kLoaderModule,
                 "Failed to publish JSON sidecar for %s; removed stale JSON to force SRS fallback", tag.c_str());
    } else if (lists_write_count_from_ruleset(json.c_str(), count.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kLoaderModule, "Failed to publish block count for %s", tag.c_str());
    }
  } else {
    lists_ruleset_keep_form(tag.c_str(), false, true);
    if (pass.kind == pass_kind::mixed) lists_remove_count_file(tag.c_str());
  }
  return publish_outcome::published;
}

publish_outcome publish_adguard_list(const list_publish &p) {
  const std::string &json = p.json, &srs = p.srs, &count = p.count, &body = p.body, &tag = p.tag;
  const std::string &redacted = p.redacted;
  const pass_spec &pass = p.pass;
  const char *url = p.url;
  const bool block = p.block;
  if (body.size() > LISTS_ADGUARD_MAX_BYTES) {
    logger_log(LOG_LEVEL_WARN, kLoaderModule,
               pass.kind == pass_kind::mixed ? "adblock list too large (%zu bytes): %s"
                                             : "adblock excluded list too large (%zu bytes): %s",
               body.size(), redacted.c_str());
    return publish_outcome::refused;
  }
  if (convert_adguard(srs.c_str(), body.data(), body.size(), url, pass.label) != 0) return publish_outcome::failed;
  if (pass.kind == pass_kind::mixed) {
    lists_ruleset_keep_form(tag.c_str(), false, true);
    if (block) {
      int rules = lists_count_adguard_rules(body);
      logger_log(LOG_LEVEL_WARN, kLoaderModule, "Converted AdGuard list: %s (%d rules)", redacted.c_str(), rules);
      if (lists_write_count_file(count.c_str(), rules) != 0)
        logger_log(LOG_LEVEL_ERR, kLoaderModule, "Failed to publish block count for %s", tag.c_str());
    } else {
      lists_remove_count_file(tag.c_str());
    }
  } else {
    // The engine will not decompile an AdGuard conversion, so the
    // excluded entries are read from the list's plain rules instead.
    std::string plain = adguard_plain_rules(body);
    if (!plain.empty() && lists_converter_mixed_to_ruleset(plain.c_str(), json.c_str()) == 0) {
      logger_log(LOG_LEVEL_INFO, kLoaderModule, "Converted AdGuard excluded list: %s", redacted.c_str());
    } else {
      unlink(json.c_str());
      logger_log(LOG_LEVEL_ERR, kLoaderModule,
                 "Failed to publish JSON sidecar for excluded list %s; removed stale JSON to force SRS fallback",
                 tag.c_str());
    }
  }
  return publish_outcome::published;
}

publish_outcome publish_list(const list_publish &p, int format) {
  const bool adguard_ok = p.pass.kind == pass_kind::mixed || p.pass.kind == pass_kind::excluded;
  switch (format) {
    case LISTS_FORMAT_JSON: return publish_ruleset_list(p, true);
    case LISTS_FORMAT_TEXT: return publish_ruleset_list(p, false);
    case LISTS_FORMAT_SRS: return publish_srs_list(p);
    case LISTS_FORMAT_ADGUARD: return adguard_ok ? publish_adguard_list(p) : publish_outcome::unknown_format;
    default: return publish_outcome::unknown_format;
  }
}

// One list of a pass; false when it counted an error.
bool download_entry(const entry_job &job) {
  lists_download_run *run = job.run;
  const pass_spec &pass = *job.pass;
  const char *url = job.url;
  const char *section = job.section ? job.section->uci_name.c_str() : nullptr;
  bool registry = uses_registry(pass.kind);
  // The tag names the list in every line about it: the URL alone, shown
  // without its path, is the same for every list of one server.
  const std::string tag = pass.kind == pass_kind::global_excluded ? "global-excluded-" + list_name_from_url(url)
                                                                  : build_list_tag(pass.tag_kind, section, url);
  const std::string shown = lists_url_shown(url, tag.c_str());
  if (registry) lists_download_count_section_list(section);
  auto note_failed = [&]() {
    if (registry) lists_download_note_failed_list(section, tag.c_str());
  };

  std::string body;
  int rc = lists_download_one(&run->ctx, url, nullptr, &body, "Lists download", tag.c_str());
  bool ok = true;
  if (rc == LISTS_FETCH_STALE) {
    ok = false;  // counted, but the content is still used
  } else if (rc != LISTS_FETCH_OK) {
    note_failed();
    return false;
  }

  // Refused whole: the rule set in place stays.
  auto refuse = [&](const std::string &reason) {
    logger_log(LOG_LEVEL_ERR, kLoaderModule, "Refused downloaded %s list %s: %s; nothing replaced", pass.label,
               shown.c_str(), reason.c_str());
    note_failed();
    return false;
  };
  int format = lists_detect_format_checked(body.data(), body.size());
  if (std::string reason = lists_body_unsound_reason(body, format); !reason.empty()) {
    // The cached copy goes too, so that neither a fresh-cache hit nor the
    // stale stage hands it back.
    lists_cache_forget(url);
    return refuse(reason);
  }
  // A sound list the memory cannot convert now stays cached for a later run.
  if (std::string reason = lists_body_unfit_reason(body, format); !reason.empty()) return refuse(reason);
  bool block = pass.kind == pass_kind::mixed && job.section && job.section->connection_type == SECTION_TYPE_BLOCK;
  list_publish publish{pass,
                       url,
                       body,
                       tag,
                       lists_ruleset_file(tag, ".json"),
                       lists_ruleset_file(tag, ".srs"),
                       lists_ruleset_file(tag, ".count"),
                       shown,
                       block};
  switch (publish_list(publish, format)) {
    case publish_outcome::published: return ok;
    case publish_outcome::refused: return false;
    case publish_outcome::failed:
      note_failed();
      return false;
    case publish_outcome::unknown_format: break;
  }
  const char *what = pass.kind == pass_kind::excluded          ? "Unknown format for excluded list: %s"
                     : pass.kind == pass_kind::global_excluded ? "Unknown format for global excluded list: %s"
                                                               : "Unknown format: %s";
  logger_log(LOG_LEVEL_WARN, kLoaderModule, what, publish.redacted.c_str());
  note_failed();
  return false;
}

int run_entries(lists_download_run *run, const pass_spec &pass, const section_record *section,
                const config_list *lists) {
  if (!lists) return 0;
  int errors = 0;
  for (const auto &listed : *lists) {
    const char *url = listed.c_str();
    if (!*url) continue;
    if (lists_is_local_path(url)) {
      lists_local_mtime_record(url);
      continue;
    }
    if (!download_entry({run, &pass, section, url})) ++errors;
  }
  return errors;
}

int run_url_passes(lists_download_run *run) {
  int errors = 0;
  for (const pass_spec &pass : kPasses) {
    if (pass.kind == pass_kind::global_excluded) {
      errors += run_entries(run, pass, nullptr, &run->config->excluded_lists);
      continue;
    }
    for (auto [section, sb] : sections_with_builds(*run->config, *run->build))
      if (section && sb.enabled) errors += run_entries(run, pass, section, pass_lists(*section, pass.kind));
  }
  return errors;
}

const char *route_name(const http_fetch_ctx_t *attempt) {
  if (!attempt) return "direct";
  switch (attempt->route) {
    case HTTP_FETCH_ROUTE_DIRECT: return "direct";
    case HTTP_FETCH_ROUTE_BOOTSTRAP: return "bootstrap";
    case HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP: return "fallback API via bootstrap";
    default: return "unknown";
  }
}

}  // namespace

void lists_install_sections_without_lists_check(lists_sections_check_fn fn) { g_sections_check = fn; }

void lists_fetch_result_add_errors(http_fetch_result_t *result, int count, bool api_stage) {
  if (!result || count <= 0) return;
  result->status += count;
  if (api_stage)
    result->api_failed = true;
  else
    result->external_failed = true;
}

std::string lists_download_describe_route(const http_fetch_ctx_t *attempt, const lists_source_counters *counters) {
  std::string name = route_name(attempt);
  lists_source_counters c = counters ? *counters : lists_source_counters{};
  if (c.downloaded + c.revalidated > 0) {
    if (c.downloaded == 0 && c.stale_cache == 0 && c.fresh_cache == 0 && c.revalidated > 0)
      return name + " (304 revalidated)";
    if (c.revalidated == 0 && c.fresh_cache == 0 && c.stale_cache == 0) return name;
    return name + " (cache-assisted)";
  }
  if (c.stale_cache > 0) return "stale cache";
  if (c.fresh_cache > 0) return "cache";
  return name;
}

int lists_download_callback(const http_fetch_ctx_t &attempt, lists_download_run *run, http_fetch_result_t *result) {
  if (!run || !run->config || !run->build || !result) return -1;
  if (!run->prepared) {
    lists_loader_ensure_dirs();
    lists_download_reset_section_stats();
    run->prepared = true;
  }
  run->ctx.transport_proxy = attempt.proxy.empty() ? nullptr : attempt.proxy.c_str();
  run->ctx.attempt = &attempt;
  run->ctx.network_allowed = run->network_allowed;
  run->ctx.cache_only = run->cache_only;
  run->ctx.forced = run->forced;
  const char *route = route_name(&attempt);

  if (run->api_completed) {
    logger_log(LOG_LEVEL_DEBUG, kRunModule, "Lists download: skipping Corvantis/API sources on %s (already completed)",
               route);
  } else {
    run->api_counters = {};
    run->ctx.counters = &run->api_counters;
    int stage = 0;
    if (lists_community_mode() == 2) {
      logger_log(LOG_LEVEL_DEBUG, "lists_downloader", "Community mode: v2");
      stage += lists_download_community_v2(run->config, *run->build, &run->ctx);
    } else {
      logger_log(LOG_LEVEL_DEBUG, "lists_downloader", "Community mode: v1");
      stage += lists_download_community_v1(run->config, *run->build, &run->ctx);
    }
    geoip_collect_garbage(run->config, run->ctx.ipv6);
    int geoip = geoip_download(run->config, &run->ctx);
    if (geoip > 0) stage += geoip;
    if (stage == 0 && run->api_counters.geoip_index_unavailable == 0) {
      run->api_completed = true;
      run->api_errors = 0;
      run->geoip_unavailable = 0;
      logger_log(LOG_LEVEL_DEBUG, kRunModule, "Lists download: Corvantis/API sources completed on %s",
                 lists_download_describe_route(&attempt, &run->api_counters).c_str());
    } else {
      run->api_errors = stage;
      run->geoip_unavailable = run->api_counters.geoip_index_unavailable;
    }
  }

  if (run->url_completed) {
    logger_log(LOG_LEVEL_DEBUG, kRunModule, "Lists download: skipping external full URL sources on %s (already completed)",
               route);
  } else {
    lists_download_reset_section_stats();
    run->url_counters = {};
    run->ctx.counters = &run->url_counters;
    int errors = run_url_passes(run);
    if (errors == 0) {
      run->url_completed = true;
      run->url_errors = 0;
      logger_log(LOG_LEVEL_DEBUG, kRunModule, "Lists download: external full URL sources completed on %s",
                 lists_download_describe_route(&attempt, &run->url_counters).c_str());
    } else {
      run->url_errors = errors;
    }
  }
  run->ctx.counters = nullptr;
  run->ctx.attempt = nullptr;
  run->ctx.transport_proxy = nullptr;

  *result = http_fetch_result_t{};
  if (!run->api_completed) {
    int count = run->api_errors >= 1 ? run->api_errors : std::max(run->geoip_unavailable, 0);
    result->status = std::max(count, 1);
    result->api_failed = true;
  }
  if (!run->url_completed) {
    result->external_failed = true;
    result->status += std::max(run->url_errors, 1);
  }
  return result->status;
}

void lists_stale_cache_restore() {
  struct row {
    const char *snapshot;
    const char *live;
    const char *label;
  };
  static const row kRows[] = {
      {"/etc/kestrelix/stale_cache/cache", "/tmp/kestrelix/cache", "http cache"},
      {"/etc/kestrelix/stale_cache/rulesets", "/tmp/kestrelix/rulesets", "rulesets"},
      {"/etc/kestrelix/stale_cache/community_lists_cache.json", "/tmp/kestrelix/community_lists_cache.json",
       "community index cache"},
      {"/etc/kestrelix/stale_cache/community_resources_cache.json", "/tmp/kestrelix/community_resources_cache.json",
       "community resources cache"},
      {"/etc/kestrelix/stale_cache/geoip", "/tmp/kestrelix/geoip", "geoip cache"},
  };
  bool any = false;
  for (const row &r : kRows) any = any || path_has_content(env_path(r.snapshot));
  if (!any) return;
  std::string root = env_path("/tmp/kestrelix");
  if (mkdir_p(root.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kLoaderModule, "Failed to create %s before stale cache restore", root.c_str());
    return;
  }
  size_t entries = 0;
  int paths = 0;
  for (const row &r : kRows) {
    std::string snapshot = env_path(r.snapshot);
    if (!path_has_content(snapshot)) continue;
    int copied = 0;
    if (fs_copy_tree(snapshot.c_str(), env_path(r.live).c_str(), true, &copied) != 0)
      logger_log(LOG_LEVEL_ERR, kLoaderModule, "Failed to merge %s from %s", r.label, snapshot.c_str());
    if (copied > 0) {
      ++paths;
      entries += static_cast<size_t>(copied);
    }
  }
  if (paths > 0)
    logger_log(LOG_LEVEL_WARN, kLoaderModule, "Restored %zu missing stale cache entries across %d snapshot paths from %s into %s",
               entries, paths, env_path("/etc/kestrelix/stale_cache").c_str(), root.c_str());
}

int config_lists_download(const config_record *config, apply_build &build, bool force) {
  lists_download_run run;
  run.config = config;
  run.build = &build;
  run.forced = force;
  run.ctx.ipv6 = build.global.ipv6_effective;
  const bool abort_on_bootstrap_failure = true;
  http_fetch_result_t result;
  int rc = http_fallback_run(
      "lists download", false, &abort_on_bootstrap_failure, nullptr,
      [&run](const http_fetch_ctx_t &attempt, http_fetch_result_t &out) {
        return static_cast<long>(lists_download_callback(attempt, &run, &out));
      },
      &result);
  if (rc == HTTP_FALLBACK_BOOTSTRAP_ABORT) return rc;
  int e1 = result.status < 0 ? 1 : result.status;
  if (e1 == 0) return 0;

  logger_log(LOG_LEVEL_WARN, kRunModule, "Lists download: network stage failed, retrying with stale cache only");
  lists_stale_cache_restore();
  run.network_allowed = false;
  run.cache_only = true;
  http_fetch_ctx_t direct;
  http_fetch_result_t stale_result;
  int r = lists_download_callback(direct, &run, &stale_result);
  int e2 = stale_result.status;
  if (e2 == 0 && r == 0) {
    logger_log(LOG_LEVEL_WARN, kRunModule, "Lists download: degraded success via stale cache after network failure");
    return 0;
  }
  if (run.api_errors == 0 && run.geoip_unavailable > 0 && run.url_completed) {
    logger_log(LOG_LEVEL_WARN, kRunModule,
               "GeoIP metadata remains unavailable after all fallback stages; continuing without refreshing the "
               "selector index");
    return 0;
  }
  int errors = e2 > 0 ? e2 : e1;
  logger_log(LOG_LEVEL_ERR, kRunModule, "Lists download failed (%d errors after network attempt + stale cache fallback)",
             errors);
  if (config) {
    if (text_is(config->lists_failure_mode, "teardown")) {
      logger_log(LOG_LEVEL_ERR, kRunModule,
                 "lists_failure_mode=teardown - disabling ALL sections to trigger empty-config teardown");
      for (auto [section, sb] : sections_with_builds(*config, build))
        if (section && sb.enabled) section_disable_for_apply(sb, "list download failed in teardown mode");
    } else {
      if (g_sections_check) g_sections_check(config, build);
    }
  }
  return errors;
}
