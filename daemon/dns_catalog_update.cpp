// The DNS catalog update (see dns_catalog_update.h).
#include "daemon/dns_catalog_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/device_identity.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_fallback.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "dns/dns_catalog.h"
#include "dns/dns_catalog_fetch.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "dns_list_update";
constexpr const char *kMainPath = "/etc/kestrelix/dns-main.json";
constexpr const char *kBootstrapPath = "/etc/kestrelix/dns-bootstrap.json";

// Held by the running update: a second one meanwhile is refused.
struct update_lock_tag {};
std::mutex &update_lock() { return process_wide<std::mutex, update_lock_tag>(); }

// The file's own permission bits when it is a regular file, else 0644.
mode_t file_mode(const char *path) {
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

bool same_json(const std::string &a, const std::string &b) {
  json_ptr x = json_parse_strict(a);
  json_ptr y = json_parse_strict(b);
  return x && y && json_object_equal(x.get(), y.get());
}

struct catalog_file {
  std::string path;
  std::string previous, merged;
  bool has_previous = false, changed = false;
};

}  // namespace

int dns_catalog_merge_file(json_object *catalog, const char *path, std::string &previous, bool &has_previous,
                           std::string &merged, bool &changed) {
  previous.clear();
  merged.clear();
  has_previous = false;
  changed = false;
  if (!catalog || !path || !json_object_is_type(catalog, json_type_object)) return -1;
  struct stat st {};
  if (stat(path, &st) == 0) {
    std::optional<std::string> text = file_read_all(path);
    if (!text) return -1;
    previous = std::move(*text);
    has_previous = true;
  } else if (errno != ENOENT) {
    return -1;
  }
  // A catalog text past the merge's limit is refused while it is written.
  std::string downloaded = json_to_text(catalog, JSON_C_TO_STRING_PLAIN, DNS_CATALOG_TEXT_MAX);
  if (downloaded.empty()) return -1;
  if (dns_catalog_merge(has_previous ? previous.c_str() : nullptr, downloaded.c_str(), merged) != 0) return -1;
  changed = !(has_previous && same_json(previous, merged));
  return 0;
}

int dns_catalog_update_write_file(const char *path, const std::string &text, mode_t mode) {
  return file_write_atomic(path, text, mode);
}

int dns_catalog_update_apply(const std::string &body, dns_catalog_writer_fn write_file) {
  const json_parse_share share(body, kModule, "DNS configs API response");
  if (!share) return -1;
  json_ptr reply = json_parse_strict(body);
  json_object *main_doc = reply ? json_member(reply.get(), "main") : nullptr;
  json_object *bootstrap_doc = reply ? json_member(reply.get(), "bootstrap") : nullptr;
  if (!reply || !json_object_is_type(reply.get(), json_type_object) || !main_doc || !bootstrap_doc) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS configs API returned an invalid response");
    return -1;
  }
  catalog_file main_file, bootstrap_file;
  main_file.path = env_path(kMainPath);
  bootstrap_file.path = env_path(kBootstrapPath);
  for (auto [doc, file] : {std::pair{main_doc, &main_file}, std::pair{bootstrap_doc, &bootstrap_file}}) {
    if (dns_catalog_merge_file(doc, file->path.c_str(), file->previous, file->has_previous, file->merged,
                               file->changed) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Downloaded DNS catalogs failed validation or merge");
      return -1;
    }
  }
  if (!main_file.changed && !bootstrap_file.changed) {
    logger_log(LOG_LEVEL_INFO, kModule, "Latest API DNS catalogs are already merged; local entries retained");
    return 0;
  }
  const std::string dir = env_path("/etc/kestrelix");
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create %s: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  const mode_t main_mode = file_mode(main_file.path.c_str());
  const mode_t bootstrap_mode = file_mode(bootstrap_file.path.c_str());
  if (main_file.changed && write_file(main_file.path.c_str(), main_file.merged, main_mode) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to update %s: %s", main_file.path.c_str(), strerror(errno));
    return -1;
  }
  if (bootstrap_file.changed &&
      write_file(bootstrap_file.path.c_str(), bootstrap_file.merged, bootstrap_mode) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to update %s: %s", bootstrap_file.path.c_str(), strerror(errno));
    if (main_file.changed) {
      bool restored = main_file.has_previous
                          ? write_file(main_file.path.c_str(), main_file.previous, main_mode) == 0
                          : (unlink(main_file.path.c_str()) == 0 || errno == ENOENT);
      if (!restored)
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to roll back %s after paired update failure",
                   main_file.path.c_str());
    }
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "DNS catalogs updated (main=%s, bootstrap=%s)",
             main_file.changed ? "merged" : "unchanged", bootstrap_file.changed ? "merged" : "unchanged");
  return 0;
}

int dns_catalog_update_run() {
  logger_log(LOG_LEVEL_INFO, "daemon", "Starting DNS list update");
  std::unique_lock<std::mutex> lock(update_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    logger_log(LOG_LEVEL_WARN, kModule, "DNS catalog update is already running");
    return -1;
  }
  char mac[64] = "";
  http_response_t response;
  dns_catalog_fetch_args args;
  args.response = &response;
  if (device_mac(mac, sizeof mac) && mac[0]) args.device_id = mac;
  if (args.device_id.empty() || api_request_signature((args.device_id + "|dns/configs").c_str(), args.signature) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare DNS catalog API authentication");
    return -1;
  }
  const auto callback = [&args](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) {
    return dns_catalog_fetch_cb(&ctx, &args, &result);
  };
  http_fetch_result_t result;
  if (http_fallback_run("DNS catalog update", false, nullptr, nullptr, callback, &result) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to download DNS catalogs from Corvantis API");
    return -1;
  }
  return dns_catalog_update_apply(response.body);
}
