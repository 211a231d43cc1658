// zapret2 manager (see zapret2_manager.h). Log module "zapret2_manager".
#include "components/zapret2_manager.h"

#include <dirent.h>
#include <fnmatch.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "components/service_api.h"
#include "components/staged_archive.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "core/utf8_text.h"
#include "core/validators.h"
#include "platform/json_ptr.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kModule = "zapret2_manager";
constexpr const char *kPkg = ZAPRET2_PACKAGE;
constexpr int kConfigTimeoutSeconds = 10;
constexpr int kArchiveTimeoutSeconds = 30;
constexpr int kTestTimeoutSeconds = 10;
constexpr int kEnableTimeoutMs = 10000;
constexpr int kRestartTimeoutMs = 30000;
constexpr int kStartWaitMs = 5000;
constexpr int kStartPollMs = 250;
constexpr size_t kBodyKept = 65535;
constexpr size_t kBodyPreviewMax = 500;  // the body quoted in the debug log
constexpr size_t kMarkMax = 31;
constexpr size_t kPortsMax = 63;
constexpr size_t kPathMax = 255;
constexpr size_t kUrlMax = 255;
constexpr size_t kPortMax = 31;
constexpr size_t kProtocolMax = 15;
constexpr size_t kFilterEntryMax = 15;
constexpr size_t kHostEntryMax = 63;

int traced(const char *function, int result) { return logger_trace_exit(kModule, function, result); }

std::string cut(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

bool identifier_chars(std::string_view text) {
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// ------------------------------------------------------------ install

// 1, 0, or -1 when the state cannot be told.
int installed(const char *package) { return opkg_is_installed(package); }

// youtubeUnblock works on the same traffic as zapret2: it and its web app
// go first. A failed removal is logged and does not stop the install.
void remove_if_installed(const char *package, int state) {
  if (state != 1) return;
  logger_log(LOG_LEVEL_INFO, kModule, "%s is installed, removing...", package);
  opkg_result result;
  if (opkg_remove(package, &result) == OPKG_SUCCESS)
    logger_log(LOG_LEVEL_INFO, kModule, "%s removed successfully", package);
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove %s: %s", package,
               utf8_log_quote(kx_redact_text(result.output)).c_str());
}

bool remove_youtube_unblock() {
  logger_log(LOG_LEVEL_INFO, kModule, "Checking for youtubeUnblock packages...");
  const int ui = installed("luci-app-youtubeUnblock"), runtime = installed("youtubeUnblock");
  if (ui < 0 || runtime < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine youtubeUnblock package state");
    return false;
  }
  if (ui != 1 && runtime != 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "youtubeUnblock is not installed");
    return true;
  }
  remove_if_installed("luci-app-youtubeUnblock", ui);
  remove_if_installed("youtubeUnblock", runtime);
  return true;
}

int install_one(const char *package, int is_installed, int upgradable) {
  opkg_result result;
  if (is_installed == 1) {
    if (upgradable != 1) return 0;
    logger_log(LOG_LEVEL_INFO, kModule, "Upgrading %s...", package);
    if (opkg_upgrade(package, &result) != OPKG_SUCCESS) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to upgrade %s", package);
      return -1;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "%s upgraded successfully", package);
    return 0;
  }
  const int available = opkg_package_available(package);
  if (available != 1) {
    logger_log(LOG_LEVEL_ERR, kModule,
               available < 0 ? "Failed to verify %s availability in repositories" : "%s is not available in repositories",
               package);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Installing %s...", package);
  if (opkg_install(package, &result) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install %s", package);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s installed successfully", package);
  return 0;
}

// ------------------------------------------------------------ API config

template <typename T>
void read_int(json_object *obj, const char *key, std::optional<T> &out) {
  json_object *v = json_member(obj, key);
  if (v) out = json_object_get_int(v);
}

void read_text(json_object *obj, const char *key, size_t max, std::optional<std::string> &out) {
  json_object *v = json_member(obj, key);
  if (v) out = cut(json_object_get_string(v), max);
}

std::string text_of(json_object *obj, const char *key, size_t max) {
  json_object *v = json_member(obj, key);
  return v && !json_object_is_type(v, json_type_null) ? cut(json_object_get_string(v), max) : std::string();
}

int int_of(json_object *obj, const char *key, int def) {
  json_object *v = json_member(obj, key);
  return v ? json_object_get_int(v) : def;
}

// An array (its first 8 elements) or a single string (one entry).
std::vector<std::string> list_of(json_object *obj, const char *key, size_t max) {
  std::vector<std::string> out;
  json_object *v = json_member(obj, key);
  if (!v) return out;
  if (json_object_is_type(v, json_type_string)) {
    out.push_back(cut(json_object_get_string(v), max));
  } else if (json_object_is_type(v, json_type_array)) {
    const size_t n = std::min(json_object_array_length(v), size_t(ZAPRET2_LIST_ENTRIES_MAX));
    for (size_t i = 0; i < n; ++i) out.push_back(cut(json_object_get_string(json_object_array_get_idx(v, i)), max));
  }
  return out;
}

void parse_main(json_object *main, zapret2_main_settings &m) {
  read_int(main, "enabled", m.enabled);
  read_int(main, "debug", m.debug);
  read_text(main, "desync_mark", kMarkMax, m.desync_mark);
  read_text(main, "desync_mark_postnat", kMarkMax, m.desync_mark_postnat);
  read_text(main, "nfqws_ports_tcp", kPortsMax, m.nfqws_ports_tcp);
  read_text(main, "nfqws_ports_udp", kPortsMax, m.nfqws_ports_udp);
  read_int(main, "postnat", m.postnat);
  read_int(main, "nfqws_tcp_pkt_out", m.nfqws_tcp_pkt_out);
  read_int(main, "nfqws_tcp_pkt_in", m.nfqws_tcp_pkt_in);
  read_int(main, "custom_scripts", m.custom_scripts);
  read_int(main, "qnum", m.qnum);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed main: ports_tcp=%s, ports_udp=%s",
             utf8_log_quote(m.nfqws_ports_tcp.value_or("")).c_str(), utf8_log_quote(m.nfqws_ports_udp.value_or("")).c_str());
}

// 0, or -3 for a refused name.
int parse_blobs(json_object *blobs, std::vector<zapret2_blob> &out) {
  const size_t n = std::min(json_object_array_length(blobs), size_t(ZAPRET2_BLOBS_MAX));
  for (size_t i = 0; i < n; ++i) {
    json_object *b = json_object_array_get_idx(blobs, i);
    zapret2_blob blob;
    blob.name = text_of(b, "name", SIZE_MAX);
    if (blob.name.empty()) continue;
    if (!zapret2_blob_name_valid(blob.name)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refused blob name from API: '%s'", utf8_log_quote(blob.name).c_str());
      return -3;
    }
    blob.path = text_of(b, "path", kPathMax);
    blob.enabled = int_of(b, "enabled", 0);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed blob: name=%s, enabled=%d", blob.name.c_str(), blob.enabled);
    out.push_back(std::move(blob));
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Parsed %d blobs", int(out.size()));
  return 0;
}

std::string unescape_newlines(std::string script) {
  std::string out;
  out.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size() && script[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += script[i];
    }
  }
  return out;
}

// 0, or -3 for a refused name or scripts beyond the store.
int parse_strategies(json_object *strategies, std::vector<zapret2_strategy> &out) {
  const size_t n = std::min(json_object_array_length(strategies), size_t(ZAPRET2_STRATEGIES_MAX));
  size_t store = 0;
  for (size_t i = 0; i < n; ++i) {
    json_object *s = json_object_array_get_idx(strategies, i);
    zapret2_strategy st;
    st.name = text_of(s, "name", SIZE_MAX);
    if (st.name.empty()) continue;
    // One stray name costs that strategy only: the others still apply.
    if (!zapret2_api_strategy_name_valid(st.name)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipped strategy with an invalid name from API: '%s'",
                 utf8_log_quote(st.name).c_str());
      continue;
    }
    st.script = unescape_newlines(text_of(s, json_member(s, "script") ? "script" : "opt", SIZE_MAX));
    store += st.script.size() + 1;
    if (store > ZAPRET2_SCRIPT_STORE) {
      logger_log(LOG_LEVEL_ERR, kModule, "Zapret2 strategy scripts exceed %d-byte storage at '%s'",
                 int(ZAPRET2_SCRIPT_STORE), st.name.c_str());
      return -3;
    }
    st.testurl = text_of(s, "testurl", kUrlMax);
    st.priority = int_of(s, "priority", int(i));
    st.enabled = int_of(s, "enabled", 1);
    st.port = text_of(s, "port", kPortMax);
    st.protocol = text_of(s, "protocol", kProtocolMax);
    st.filter_l3 = list_of(s, "filter_l3", kFilterEntryMax);
    st.filter_l7 = list_of(s, "filter_l7", kFilterEntryMax);
    st.hostlist = list_of(s, "hostlist", kHostEntryMax);
    st.hostlist_exclude = list_of(s, "hostlist_exclude", kHostEntryMax);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed strategy: name=%s, port=%s, protocol=%s, script_len=%zu",
               st.name.c_str(), utf8_log_quote(st.port).c_str(), utf8_log_quote(st.protocol).c_str(),
               st.script.size());
    out.push_back(std::move(st));
  }
  return 0;
}

// The configuration object: the body itself, or the "opt" text of the v2
// array's "strategy" element.
json_ptr config_object(json_object *root) {
  if (!json_object_is_type(root, json_type_array)) return json_share(root);
  json_object *entry = nullptr;
  for (size_t i = 0; i < json_object_array_length(root) && !entry; ++i) {
    json_object *e = json_object_array_get_idx(root, i);
    const char *name = json_get_string(e, "name");
    if (name && strcmp(name, "strategy") == 0) entry = e;
  }
  if (!entry) {
    logger_log(LOG_LEVEL_ERR, kModule, "No 'strategy' entry in API array response");
    return nullptr;
  }
  const char *opt = json_get_string(entry, "opt");
  if (!opt) {
    logger_log(LOG_LEVEL_ERR, kModule, "No 'opt' field in strategy entry");
    return nullptr;
  }
  json_ptr parsed = json_parse_object_strict(opt);
  if (!parsed) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse 'opt' JSON string");
    return nullptr;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Unwrapped v2 API array response");
  return parsed;
}

// ------------------------------------------------------------ UCI

int set_value(const char *section, const char *option, const std::string &value) {
  return kx_uci_set(kPkg, section, option, value.c_str());
}

int set_int(const char *section, const char *option, int value) {
  return set_value(section, option, std::to_string(value));
}

// The section named `name` exists with another type than `type`.
bool held_by_other_type(const std::string &name, const char *type) {
  char found[64] = {};
  return kx_uci_get_section_type(kPkg, name.c_str(), found, sizeof found) == 0 && strcmp(found, type) != 0;
}

void set_list_if_any(const char *section, const char *option, const std::vector<std::string> &values) {
  std::vector<std::string> kept;
  for (const std::string &v : values)
    if (!v.empty()) kept.push_back(v);
  if (!values.empty()) kx_uci_set_list(kPkg, section, option, kept);
}

int run_init_script(const char *verb, int timeout_ms) {
  return command_run_argv_timeout({env_path(ZAPRET2_INIT_SCRIPT), verb}, timeout_ms, nullptr, 0);
}

}  // namespace

bool zapret2_api_strategy_name_valid(std::string_view name) {
  const size_t prefix = strlen(ZAPRET2_CV_PREFIX);
  return name.size() > prefix && name.size() <= ZAPRET2_NAME_MAX && name.substr(0, prefix) == ZAPRET2_CV_PREFIX &&
         identifier_chars(name);
}

bool zapret2_blob_name_valid(std::string_view name) {
  return !name.empty() && name.size() <= ZAPRET2_NAME_MAX && identifier_chars(name) && name != "main";
}

int zapret2_is_cv_strategy(const char *name) {
  return name && strncmp(name, ZAPRET2_CV_PREFIX, strlen(ZAPRET2_CV_PREFIX)) == 0 ? 1 : 0;
}

int zapret2_init_script_exists() { return file_exists(env_path(ZAPRET2_INIT_SCRIPT).c_str()) ? 1 : 0; }

int zapret2_install_or_update() {
  logger_trace_enter(kModule, __func__);
  logger_log(LOG_LEVEL_INFO, kModule, "Updating package lists...");
  opkg_result update;
  if (opkg_update(&update) != OPKG_SUCCESS) logger_log(LOG_LEVEL_ERR, kModule, "Failed to update package lists");
  if (!remove_youtube_unblock()) return traced(__func__, -1);
  const char *const packages[] = {"zapret2", "luci-app-zapret2"};
  int state[2], upgradable[2] = {0, 0};
  for (int i = 0; i < 2; ++i) state[i] = installed(packages[i]);
  if (state[0] < 0 || state[1] < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine zapret2 package state");
    return traced(__func__, -1);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "zapret2 package state: runtime=%d ui=%d", state[0], state[1]);
  if (state[0] == 1 && state[1] == 1) {
    for (int i = 0; i < 2; ++i) {
      upgradable[i] = opkg_is_upgradable(packages[i]);
      if (upgradable[i] < 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine whether %s is upgradable", packages[i]);
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine whether zapret2 is upgradable");
        return traced(__func__, -1);
      }
    }
    if (upgradable[0] == 0 && upgradable[1] == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "zapret2 is already up to date");
      return traced(__func__, 0);
    }
    logger_log(LOG_LEVEL_INFO, kModule, "zapret2 update available for %d package(s)", upgradable[0] + upgradable[1]);
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Installing missing zapret2 component packages...");
  }
  for (int i = 0; i < 2; ++i)
    if (install_one(packages[i], state[i], upgradable[i]) != 0) return traced(__func__, -1);
  logger_log(LOG_LEVEL_INFO, kModule, "zapret2 component packages are ready");
  return traced(__func__, 0);
}

int zapret2_parse_config(std::string_view body, zapret2_api_config *out) {
  *out = zapret2_api_config{};
  json_ptr root = json_parse_strict(std::string(body));
  if (!root) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse JSON");
    return -3;
  }
  json_ptr config = config_object(root.get());
  if (!config || !json_object_is_type(config.get(), json_type_object)) return -3;
  json_object *main = json_member(config.get(), "main");
  if (main && json_object_is_type(main, json_type_object)) {
    out->has_main = true;
    parse_main(main, out->main);
  }
  json_object *blobs = json_member(config.get(), "blobs");
  if (blobs && json_object_is_type(blobs, json_type_array) && parse_blobs(blobs, out->blobs) != 0) {
    *out = zapret2_api_config{};
    return -3;
  }
  json_object *strategies = json_member(config.get(), "strategies");
  if (strategies && json_object_is_type(strategies, json_type_array) &&
      parse_strategies(strategies, out->strategies) != 0) {
    *out = zapret2_api_config{};
    return -3;
  }
  if (out->strategies.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "No strategies found in API response");
    *out = zapret2_api_config{};
    return -3;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully parsed: main=%d, blobs=%d, strategies=%d", out->has_main ? 1 : 0,
             int(out->blobs.size()), int(out->strategies.size()));
  return 0;
}

int zapret2_get_config_from_api(zapret2_api_config *out) {
  logger_trace_enter(kModule, __func__);
  *out = zapret2_api_config{};
  http_response_t response;
  const int rc = service_api_get(SERVICE_API_ZAPRET2_CONFIG, {}, "zapret2 config", kConfigTimeoutSeconds, &response);
  if (rc != 0 || response.http_code < 200 || response.http_code > 299 || response.body.empty()) {
    if (rc != 0 || response.http_code != 0)
      logger_log(LOG_LEVEL_WARN, kModule, "HTTP request failed with status %d", rc != 0 ? rc : int(response.http_code));
    logger_log(LOG_LEVEL_ERR, kModule, "No data received from API");
    return traced(__func__, -1);
  }
  if (response.body.size() > kBodyKept) response.body.resize(kBodyKept);
  logger_log(LOG_LEVEL_INFO, kModule, "Received %zu bytes from API", response.body.size());
  logger_log(LOG_LEVEL_DEBUG, kModule, "JSON response (first 500 chars): %s",
             utf8_log_quote(response.body, kBodyPreviewMax).c_str());
  return traced(__func__, zapret2_parse_config(response.body, out));
}

int zapret2_apply_main(const zapret2_api_config &config) {
  logger_log(LOG_LEVEL_INFO, kModule, "Applying main settings...");
  const zapret2_main_settings &m = config.main;
  kx_uci_set(kPkg, "main", nullptr, "main");
  // Only what the service sent: an omitted member keeps the router's value.
  const std::pair<const char *, const std::optional<std::string> *> texts[] = {
      {"nfqws_ports_tcp", &m.nfqws_ports_tcp},
      {"nfqws_ports_udp", &m.nfqws_ports_udp},
      {"desync_mark", &m.desync_mark},
      {"desync_mark_postnat", &m.desync_mark_postnat}};
  for (const auto &[option, value] : texts)
    if (*value && !(*value)->empty()) set_value("main", option, **value);
  const std::pair<const char *, const std::optional<int> *> ints[] = {
      {"enabled", &m.enabled},         {"debug", &m.debug},
      {"postnat", &m.postnat},         {"nfqws_tcp_pkt_out", &m.nfqws_tcp_pkt_out},
      {"nfqws_tcp_pkt_in", &m.nfqws_tcp_pkt_in}, {"custom_scripts", &m.custom_scripts},
      {"qnum", &m.qnum}};
  for (const auto &[option, value] : ints)
    if (*value) set_int("main", option, **value);
  if (kx_uci_commit(kPkg) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit zapret2 config: %d", -1);
    kx_uci_revert(kPkg);
    return -3;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Main settings applied");
  return 0;
}

int zapret2_apply_blob(const zapret2_blob *blob) {
  if (!blob || blob->name.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "blob is NULL or name is empty");
    return -1;
  }
  if (!zapret2_blob_name_valid(blob->name) || held_by_other_type(blob->name, "blob")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refused blob '%s': the name is not a blob of its own",
               utf8_log_quote(blob->name).c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Applying blob: %s", blob->name.c_str());
  if (kx_uci_set(kPkg, blob->name.c_str(), nullptr, "blob") != 0) return -1;
  if (!blob->path.empty()) set_value(blob->name.c_str(), "path", blob->path);
  set_int(blob->name.c_str(), "enabled", blob->enabled);
  return 0;
}

int zapret2_apply_blobs(const zapret2_api_config &config) {
  if (config.blobs.empty()) return 0;
  logger_log(LOG_LEVEL_INFO, kModule, "Applying %d blobs...", int(config.blobs.size()));
  for (const zapret2_blob &b : config.blobs) {
    if (zapret2_apply_blob(&b) != 0) {
      kx_uci_revert(kPkg);
      return -1;
    }
  }
  if (kx_uci_commit(kPkg) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit zapret2 config: %d", -1);
    kx_uci_revert(kPkg);
    return -3;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "All blobs applied");
  return 0;
}

int zapret2_apply_strategy(const zapret2_strategy &s, bool commit) {
  if (s.name.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "strategy name is empty");
    return -1;
  }
  // The service writes only its own sections: a name outside "cv_" or held
  // by a section of another type is the owner's.
  if (!zapret2_api_strategy_name_valid(s.name) || held_by_other_type(s.name, "strategy")) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refused strategy '%s': not a service strategy name",
               utf8_log_quote(s.name).c_str());
    return -1;
  }
  const char *name = s.name.c_str();
  logger_log(LOG_LEVEL_INFO, kModule, "Applying strategy: %s", name);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Strategy script length: %zu bytes", s.script.size());
  if (kx_uci_exists(kPkg, name, nullptr) != 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Creating new strategy section '%s'", name);
    if (kx_uci_set(kPkg, name, nullptr, "strategy") != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to create strategy section '%s'", name);
      return -3;
    }
  }
  if (!s.script.empty() && set_value(name, "script", s.script) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set script: %d", -1);
    return -3;
  }
  set_int(name, "enabled", s.enabled);
  if (!s.port.empty()) set_value(name, "port", s.port);
  if (!s.protocol.empty()) set_value(name, "protocol", s.protocol);
  set_list_if_any(name, "filter_l3", s.filter_l3);
  set_list_if_any(name, "filter_l7", s.filter_l7);
  set_list_if_any(name, "hostlist", s.hostlist);
  set_list_if_any(name, "hostlist_exclude", s.hostlist_exclude);
  if (commit && kx_uci_commit(kPkg) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit zapret2 config: %d", -1);
    return -3;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Strategy '%s' applied to UCI config", name);
  return 0;
}

int zapret2_download_and_extract(const char *endpoint, const char *dest_dir, const char *kind) {
  service_api_identity identity;
  if (service_api_identity_get(&identity) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid device identifier format");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Downloading %s archive from API...", kind);
  http_response_t response;
  const int rc = service_api_get(endpoint, {}, kind, kArchiveTimeoutSeconds, &response);
  if (rc != 0 || response.http_code < 200 || response.http_code > 299 || response.body.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to download %s archive (status=%d)", kind,
               rc != 0 ? rc : int(response.http_code));
    return -1;
  }
  if (response.body.size() > ZAPRET2_ARCHIVE_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refused %s archive of %zu bytes: over the limit of %zu bytes", kind,
               response.body.size(), ZAPRET2_ARCHIVE_MAX);
    return -1;
  }
  // A private file of unique name: nothing else on the router can swap it
  // between download and unpack.
  const std::string tmp = env_path("/tmp");
  std::string archive = tmp + "/zapret2_" + kind + ".XXXXXX";
  int fd = mkdir_p(tmp.c_str(), 01777) == 0 ? mkstemp(archive.data()) : -1;
  const bool stored = fd >= 0 && write(fd, response.body.data(), response.body.size()) == ssize_t(response.body.size());
  if (fd >= 0) close(fd);
  if (!stored) {
    if (fd >= 0) unlink(archive.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to store %s archive", kind);
    return -1;
  }
  const std::string dest = env_path(dest_dir);
  logger_log(LOG_LEVEL_INFO, kModule, "Extracting %s archive to %s...", kind, dest_dir);
  const int extracted = archive_install_staged(archive, dest, kind, ZAPRET2_ARCHIVE_UNPACKED_MAX);
  unlink(archive.c_str());
  if (extracted != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to extract %s archive", kind);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s files extracted to %s", kind, dest_dir);
  return 0;
}

int zapret2_check_autostart() {
  unique_dir d(opendir(env_path("/etc/rc.d").c_str()));
  if (!d) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Cannot open /etc/rc.d");
    return 0;
  }
  while (dirent *e = readdir(d.get())) {
    if (fnmatch("S*zapret2", e->d_name, 0) == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "Zapret is enabled in autostart: %s", e->d_name);
      return 1;
    }
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Zapret is NOT enabled in autostart");
  return 0;
}

int zapret2_enable_autostart() {
  logger_log(LOG_LEVEL_INFO, kModule, "Enabling zapret2 autostart...");
  const int code = run_init_script("enable", kEnableTimeoutMs);
  if (code != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to enable zapret2 autostart: exit_code=%d", code);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Zapret autostart enabled successfully");
  return 0;
}

int zapret2_restart() {
  logger_trace_enter(kModule, __func__);
  logger_log(LOG_LEVEL_INFO, kModule, "Restarting zapret2 service...");
  // The process that ran before the restart does not prove it: only the
  // script's success and an nfqws2 of a new pid do.
  const pid_t before = process_find_pid(ZAPRET2_PROCESS);
  const int code = run_init_script("restart", kRestartTimeoutMs);
  if (code != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "zapret2 restart failed: init script exit_code=%d", code);
    return traced(__func__, -1);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Waiting for zapret2 to start...");
  const int64_t deadline = env_deadline_ns(kStartWaitMs);
  for (;;) {
    const pid_t now = process_find_pid(ZAPRET2_PROCESS);
    if (now > 0 && now != before) {
      logger_log(LOG_LEVEL_INFO, kModule, "zapret2 restarted successfully (nfqws2 running)");
      return traced(__func__, 0);
    }
    if (env_ms_until(deadline) == 0) break;
    env_sleep_ms(std::min(kStartPollMs, env_ms_until(deadline)));
  }
  logger_log(LOG_LEVEL_ERR, kModule, "zapret2 restart failed: nfqws2 process not found");
  return traced(__func__, -1);
}

int zapret2_test_configuration(const char *url) {
  std::string target = url ? url : ZAPRET2_DEFAULT_TEST_URL;
  if (target.find("://") == std::string::npos) target = "https://" + target;
  if (!is_valid_url_chars(target.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid URL (contains dangerous characters): %s", target.c_str());
    return 0;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Testing zapret2 configuration with URL: %s", target.c_str());
  http_response_t response;
  const int rc = http_get(target.c_str(), &response, kTestTimeoutSeconds);
  logger_log(LOG_LEVEL_DEBUG, kModule, "http_get returned: %d", rc);
  logger_log(LOG_LEVEL_DEBUG, kModule, "HTTP code: %ld", response.http_code);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Response size: %zu bytes", response.body.size());
  if (response.http_code == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to execute test request (no HTTP code)");
    return 0;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Test result: HTTP %ld (status: %d)", response.http_code, rc);
  if (response.http_code >= 200 && response.http_code <= 399) {
    logger_log(LOG_LEVEL_INFO, kModule, "Test PASSED");
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Test FAILED: HTTP %ld", response.http_code);
  return 0;
}

std::vector<zapret2_saved_strategy> zapret2_remember_strategies() {
  std::vector<std::string> names;
  kx_uci_foreach_section(
      kPkg, "strategy",
      [](const char *name, void *user) {
        auto *list = static_cast<std::vector<std::string> *>(user);
        if (list->size() >= size_t(ZAPRET2_STRATEGIES_MAX)) return 1;
        list->emplace_back(name);
        return 0;
      },
      &names);
  std::vector<zapret2_saved_strategy> saved;
  for (const std::string &name : names) {
    std::string value;
    const int rc = kx_uci_get(kPkg, name.c_str(), "enabled", value);
    saved.push_back({name, rc != 0 || value == "1" ? 1 : 0});
  }
  return saved;
}

int zapret2_set_strategy_enabled(const std::string &name, int enabled) {
  return kx_uci_set(kPkg, name.c_str(), "enabled", enabled ? "1" : "0");
}

namespace {

int refresh_failed(const char *message, const char *name) {
  logger_log(LOG_LEVEL_ERR, kModule, message, name);
  kx_uci_revert(kPkg);
  return -3;
}

}  // namespace

int zapret2_refresh_cv_strategies(int *updated, int *removed) {
  logger_trace_enter(kModule, __func__);
  int dummy_updated = 0, dummy_removed = 0;
  if (!updated) updated = &dummy_updated;
  if (!removed) removed = &dummy_removed;
  *updated = *removed = 0;
  if (access(env_path(ZAPRET2_INIT_SCRIPT).c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "zapret2 init script is missing, cannot refresh cv_* strategies");
    return traced(__func__, -2);
  }
  zapret2_api_config config;
  if (zapret2_get_config_from_api(&config) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to fetch zapret2 API config for cv_* refresh");
    return traced(__func__, -3);
  }
  // Every name the service sent is a "cv_" one (the parse refuses others).
  const std::vector<zapret2_saved_strategy> saved = zapret2_remember_strategies();
  if (zapret2_download_and_extract(SERVICE_API_ZAPRET2_BLOB, ZAPRET2_BLOB_DIR, "blob") != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to refresh zapret2 blob files, keeping existing files");
  if (zapret2_download_and_extract(SERVICE_API_ZAPRET2_LUA, ZAPRET2_LUA_DIR, "lua") != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to refresh zapret2 lua files, keeping existing files");
  for (const zapret2_blob &b : config.blobs)
    if (zapret2_apply_blob(&b) != 0) return traced(__func__, refresh_failed("Failed to apply refreshed blob '%s'", b.name.c_str()));
  for (zapret2_strategy s : config.strategies) {
    s.enabled = 0;  // a strategy new to the router arrives disabled
    for (const zapret2_saved_strategy &old : saved)
      if (old.name == s.name) s.enabled = old.enabled;
    if (zapret2_apply_strategy(s, false) != 0)
      return traced(__func__, refresh_failed("Failed to apply refreshed cv_* strategy '%s'", s.name.c_str()));
    ++*updated;
  }
  int preserved = 0;
  for (const zapret2_saved_strategy &old : saved) {
    if (!zapret2_is_cv_strategy(old.name.c_str())) continue;
    ++preserved;
    bool listed = false;
    for (const zapret2_strategy &s : config.strategies) listed = listed || s.name == old.name;
    if (listed) continue;
    if (kx_uci_delete(kPkg, old.name.c_str(), nullptr) != 0)
      return traced(__func__, refresh_failed("Failed to delete stale cv_* strategy '%s'", old.name.c_str()));
    ++*removed;
  }
  if (kx_uci_commit(kPkg) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit cv_* strategy refresh");
    kx_uci_revert(kPkg);
    return traced(__func__, -3);
  }
  if (zapret2_restart() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restart zapret2 after cv_* refresh");
    return traced(__func__, -1);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Refreshed cv_* strategies: %d updated, %d removed, %d existing cv_* statuses preserved",
             *updated, *removed, preserved);
  return traced(__func__, 0);
}
