// The NaiveProxy client configuration: listener i belongs to proxy i.
#include "components/naive_manager.h"

#include <json-c/json.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "components/release_binary.h"
#include "components/release_install.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/github_release.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/utf8_text.h"
#include "platform/json_ptr.h"

namespace {
constexpr const char *kModule = "naive_mgr";

std::string proxy_text(const ProxyConfig *p) {
  std::string host = p->server;
  if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
  std::string out = (p->protocol->naive_scheme.empty() ? std::string("https") : p->protocol->naive_scheme) + "://";
  if (!p->username.empty()) {
    out += url_percent_encode(p->username);
    if (!p->password.empty()) out += ":" + url_percent_encode(p->password);
    out += "@";
  }
  return out + host + ":" + std::to_string(p->port);
}

json_object *one_or_array(const std::vector<std::string> &items) {
  if (items.size() == 1) return json_object_new_string(items[0].c_str());
  json_object *array = json_object_new_array();
  for (const std::string &item : items) json_object_array_add(array, json_object_new_string(item.c_str()));
  return array;
}
}  // namespace

std::string url_percent_encode(const std::string &text) {
  static const char *kKeep = "-._~!$&'()*+,;=";
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (isalnum(c) || (c && strchr(kKeep, c))) {
      out += static_cast<char>(c);
    } else {
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

int naive_write_config(const config_record *config, const apply_build &build, const char *path) {
  if (!config || !path || !*path) return -1;
  std::vector<std::string> listen, proxy;
  const section_record *first = nullptr;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!sb.enabled || !section_is_naive(s, sb)) continue;
    const ProxyConfig *p = sb.parsed_proxies.front().get();
    if (p->helper_local_port <= 0) continue;
    if (!first) first = s;
    listen.push_back("socks://127.0.0.2:" + std::to_string(p->helper_local_port));
    proxy.push_back(proxy_text(p));
  }
  if (listen.empty()) {
    logger_log(LOG_LEVEL_INFO, kModule, "No naive sections; config.json not generated");
    return 0;
  }
  json_ptr doc(json_object_new_object());
  json_object_object_add(doc.get(), "listen", one_or_array(listen));
  json_object_object_add(doc.get(), "proxy", one_or_array(proxy));
  if (config->naive_logging) json_object_object_add(doc.get(), "log", json_object_new_string(""));
  if (first->naive.naive_insecure_concurrency > 0)
    json_object_object_add(doc.get(), "insecure-concurrency",
                           json_object_new_int(first->naive.naive_insecure_concurrency));
  if (first->naive.naive_extra_headers && !first->naive.naive_extra_headers->empty())
    json_object_object_add(doc.get(), "extra-headers",
                           json_object_new_string(first->naive.naive_extra_headers->c_str()));
  if (first->naive.naive_host_resolver_rules && !first->naive.naive_host_resolver_rules->empty())
    json_object_object_add(doc.get(), "host-resolver-rules",
                           json_object_new_string(first->naive.naive_host_resolver_rules->c_str()));
  if (first->naive.naive_no_post_quantum)
    json_object_object_add(doc.get(), "no-post-quantum", json_object_new_boolean(1));
  std::string text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  text += "\n";
  mkdir_parent(path);
  if (file_write_atomic(path, text, 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write %s: %s", path, strerror(errno));
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "naive config generated: %d listener(s)", static_cast<int>(listen.size()));
  return 0;
}

namespace {

constexpr const char *kNaiveBinary = "/usr/bin/naive";
constexpr const char *kNaiveDir = "/tmp/kestrelix/naive";
constexpr const char *kDefaultArch = "aarch64_cortex-a53";
// The client's version query and the configuration digest: seconds, from
// their engine options.
constexpr int kQueryTimeoutDefault = 10, kQueryTimeoutMin = 3, kQueryTimeoutMax = 60;

int engine_query_timeout_s(const char *option) {
  return kx_uci_get_int_logged("engine", option, kQueryTimeoutDefault, kQueryTimeoutMin, kQueryTimeoutMax, kModule);
}

constexpr size_t kVersionMax = 63;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// xz must be there: the router's tar cannot unpack .tar.xz by itself.
bool xz_ready() {
  const std::string xz = env_path("/usr/bin/xz");
  if (access(xz.c_str(), X_OK) == 0) return true;
  logger_log(LOG_LEVEL_INFO, kModule, "xz not installed, installing via opkg (busybox tar lacks -J)");
  opkg_result update;
  if (opkg_update(&update) != OPKG_SUCCESS) logger_log(LOG_LEVEL_WARN, kModule, "opkg update failed, trying install anyway");
  const int available = opkg_package_available("xz");
  if (available <= 0) {
    logger_log(LOG_LEVEL_ERR, kModule, available < 0 ? "Failed to verify xz availability in repositories"
                                                     : "xz package is not available in repositories");
    return false;
  }
  opkg_result installed;
  if (opkg_install("xz", &installed) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install xz (exit=%d): %s", installed.exit_code,
               installed.output.empty() ? "(no output)" : opkg_output_shown(installed).c_str());
    return false;
  }
  if (access(xz.c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "xz installed but /usr/bin/xz still missing");
    return false;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "xz installed successfully");
  return true;
}

std::string naive_arch() {
  std::string arch;
  if (openwrt_release_get("DISTRIB_ARCH", arch) != 0 || arch.empty() || !release_token_valid(arch.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to detect OpenWrt arch, using default: %s", kDefaultArch);
    return kDefaultArch;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Detected OpenWrt arch: %s", arch.c_str());
  return arch;
}

int naive_get_version(const char *program, std::string *out) {
  out->clear();
  const std::string path = program && *program ? program : env_path(kNaiveBinary);
  const int timeout_s = engine_query_timeout_s("naive_version_timeout");
  std::string text;
  if (release_binary_query(path, "--version", timeout_s * 1000, &text) != 0) return -1;
  return naive_parse_version(text.c_str(), out);
}

}  // namespace

int naive_parse_version(const char *text, std::string *out) {
  if (!out) return -1;
  out->clear();
  if (!text) return -1;
  const char *p = text;
  while (ascii_space(*p)) ++p;
  if (strncasecmp(p, "naive", 5) == 0 && (p[5] == '/' || ascii_space(p[5]))) {
    p += 5;
    while (*p == '/' || ascii_space(*p)) ++p;
  }
  if (*p == 'v' || *p == 'V') ++p;
  if (!ascii_digit(*p)) return -1;
  std::string version;
  for (; ascii_digit(*p) || *p == '.'; ++p) {
    if (*p == '.' && !version.empty() && version.back() == '.') return -1;
    if (version.size() >= kVersionMax) return -1;
    version += *p;
  }
  if (version.find('.') == std::string::npos || version.back() == '.') return -1;
  if (*p == '-' && ascii_digit(p[1])) {
    ++p;
    while (ascii_digit(*p)) ++p;
  }
  while (ascii_space(*p)) ++p;
  if (*p != '\0') return -1;
  *out = version;
  return 0;
}

int naive_install_release() {
  if (!xz_ready()) return -1;
  const std::string arch = naive_arch();
  std::string tag;
  if (github_release_latest_tag(release_latest_page(RELEASE_PROJECT_NAIVE).c_str(), "NaiveProxy latest release", tag,
                                RELEASE_TAG_MAX + 1) != 0 ||
      !release_token_valid(tag.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to resolve latest GitHub release");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Latest naive release: %s", tag.c_str());
  std::string expected;
  naive_parse_version(tag.c_str(), &expected);
  release_binary_request r;
  r.module = kModule;
  r.display_name = "naive";
  r.asset_name = "naiveproxy-" + tag + "-openwrt-" + arch + ".tar.xz";
  r.asset_url = release_download_base(RELEASE_PROJECT_NAIVE) + "/" + tag + "/" + r.asset_name;
  r.xz = true;
  r.staging_template = "/tmp/kestrelix-naive.XXXXXX";
  r.binary_pattern = "naiveproxy-*-openwrt-*/naive";
  r.target = kNaiveBinary;
  r.expected_version = expected.empty() ? tag : expected;
  r.version_of = naive_get_version;
  r.binary_count_message = "NaiveProxy archive must contain exactly one client binary";
  r.extract_failed = "Failed to extract naive binary safely";
  r.validation_failed = "Extracted naive binary failed executable validation";
  r.mismatch_format = "Extracted NaiveProxy version mismatch: expected=%s actual=%s";
  r.install_failed = "Failed to atomically install naive; previous binary preserved";
  r.download_failed = "Failed to download naive archive";
  r.staging_failed = "Failed to create NaiveProxy staging directory";
  logger_log(LOG_LEVEL_INFO, kModule, "Downloading %s (~3 MB)...", r.asset_name.c_str());
  if (expected.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, r.mismatch_format, utf8_log_quote(tag).c_str(), "(not checked)");
    return -1;
  }
  if (release_binary_install(r) != 0) return -1;
  const std::string dir = env_path(kNaiveDir);
  if (mkdir_p(dir.c_str(), 0755) == 0) file_write_atomic((dir + "/version").c_str(), expected + "\n", 0644);
  release_install_reset_helper(RELEASE_HELPER_NAIVE);
  logger_log(LOG_LEVEL_INFO, kModule, "naive %s installed to %s", tag.c_str(), kNaiveBinary);
  return 0;
}

int naive_config_hash(std::string *digest) {
  if (!digest) return -1;
  digest->clear();
  std::string path = env_path("/tmp/kestrelix/naive/config.json"), out;
  if (access(path.c_str(), R_OK) != 0) return -1;
  const int timeout_ms = engine_query_timeout_s("naive_hash_timeout") * 1000;
  if (command_run_argv_timeout({"sha256sum", path}, timeout_ms, &out, 127) != 0) return -1;
  size_t end = out.find_first_of(" \t\r\n");
  std::string hex = out.substr(0, end);
  if (hex.size() != 64) return -1;
  *digest = hex;
  return 0;
}

int naive_read_version(const char *program, std::string &out) {
  out.clear();
  if (naive_get_version(program, &out) == 0) return 0;
  std::string line;
  if (file_read_first_line(env_path(std::string(kNaiveDir) + "/version").c_str(), line, kVersionMax + 1) != 0)
    return -1;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return naive_parse_version(line.c_str(), &out);
}
