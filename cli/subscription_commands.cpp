// parse_subscription, update_lists and force_update_lists.
#include "cli/subscription_commands.h"

#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/debug_cli.h"
#include "cli/debug_commands.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/error_codes.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/runtime_state.h"
#include "platform/fallible_alloc.h"
#include "platform/function_ref.h"
#include "platform/json_ptr.h"
#include "platform/unique_file.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kUsage =
    "Usage: parse_subscription <url_or_file> [user_agent] [--url <url>] [--user-agent <user_agent>] "
    "[--x-device-model <model>] [--x-device-os <os>] [--x-ver-os <version>] [--x-app-version <version>] "
    "[--x-hwid <hwid>]";
constexpr size_t kFileMax = 16777216;

constexpr const char *kLinkPrefixes[] = {
    "vless://",       "vmess://",        "trojan://",      "ss://",       "hysteria://",
    "hysteria2://",   "hy2://",          "hysteria2+realm://", "hysteria2+realm+http://", "tuic://",
    "anytls://",      "mieru://",        "mierus://",      "naive+http://", "naive+https://",
    "naive+quic://",  "socks://",        "socks4://",      "socks4a://",  "socks5://"};

const char *protocol_name(const ProxyConfig *p) {
  if (!p) return "";
  switch (p->type) {
    case 1: case 2: case 3: case 4: return "socks";
    case 5: case 6: return "http";
    case 7: return "shadowsocks";
    case 8: return "vless";
    case 9: return "vmess";
    case 10: return "trojan";
    case 11: return "hysteria";
    case 12: return "hysteria2";
    case 14: return "anytls";
    case 17: return "snell";
    case 18: return "sudoku";
    default: return "unknown";
  }
}

void print_pretty(json_object *doc) {
  printf("%s\n", json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                         JSON_C_TO_STRING_NOSLASHESCAPE));
}

void print_out_of_memory() { printf("{\n  \"success\": 0,\n  \"error\": \"out of memory\"\n}\n"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank_byte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Appends the name part percent-decoded, bytes up to 0x20 trimmed from both
// ends: never more than the part itself, so it fits where the part would.
void append_decoded_name(std::string_view part, std::string *out) {
  const size_t start = out->size();
  for (size_t i = 0; i < part.size(); i++) {
    if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
      out->push_back(char(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
      i += 2;
    } else {
      out->push_back(part[i]);
    }
  }
  size_t first = start, end = out->size();
  while (first < end && is_blank_byte((*out)[first])) first++;
  while (end > first && is_blank_byte((*out)[end - 1])) end--;
  out->erase(end);
  out->erase(start, first - start);
}

struct parse_args {
  std::string source;
  bool url_mode = false;
  std::string user_agent, model, os, os_version, app_version, hwid;
  bool has_model = false, has_os = false, has_os_version = false, has_app_version = false, has_hwid = false;
};

bool read_args(int argc, char **argv, parse_args *a) {
  bool has_source = false, has_agent = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i] ? argv[i] : "";
    struct {
      const char *name;
      std::string *value;
      bool *flag;
    } options[] = {{"--url", nullptr, nullptr},
                   {"--user-agent", &a->user_agent, &has_agent},
                   {"--x-device-model", &a->model, &a->has_model},
                   {"--x-device-os", &a->os, &a->has_os},
                   {"--x-ver-os", &a->os_version, &a->has_os_version},
                   {"--x-app-version", &a->app_version, &a->has_app_version},
                   {"--x-hwid", &a->hwid, &a->has_hwid}};
    bool matched = false;
    for (auto &o : options) {
      if (arg != o.name) continue;
      matched = true;
      if (i + 1 >= argc) return false;
      std::string value = argv[++i] ? argv[i] : "";
      if (!o.value) {
        if (has_source) return false;
        a->source = value;
        has_source = true;
        a->url_mode = true;
      } else {
        *o.value = value;
        *o.flag = true;
      }
    }
    if (matched) continue;
    if (!arg.empty() && arg[0] == '-') return false;
    if (!has_source) {
      a->source = arg;
      has_source = true;
    } else if (!has_agent) {
      a->user_agent = arg;
      has_agent = true;
    } else {
      return false;
    }
  }
  return !a->source.empty();
}

void print_summary(const SubscriptionResult &r) {
  json_ptr doc(json_object_new_object());
  json_object *proxies = json_object_new_array();
  if (!doc || !proxies) {
    json_object_put(proxies);
    print_out_of_memory();
    return;
  }
  json_object *d = doc.get();
  json_object_object_add(d, "success", json_object_new_int(1));
  json_object_object_add(d, "proxy_count", json_object_new_int64(int64_t(r.count())));
  json_object_object_add(d, "total_lines", json_object_new_int64(int64_t(r.entries)));
  json_object_object_add(d, "failed_count", json_object_new_int64(int64_t(r.failed)));
  json_object_object_add(d, "used_stale_cache", json_object_new_boolean(r.from_cache));
  const SubscriptionUserinfo &u = r.userinfo;
  if (u.has_upload) json_object_object_add(d, "subscription_upload_bytes", json_object_new_int64(int64_t(u.upload_bytes)));
  if (u.has_download)
    json_object_object_add(d, "subscription_download_bytes", json_object_new_int64(int64_t(u.download_bytes)));
  if (u.has_total) json_object_object_add(d, "subscription_total_bytes", json_object_new_int64(int64_t(u.total_bytes)));
  if (u.has_expire) json_object_object_add(d, "subscription_expire_at", json_object_new_int64(int64_t(u.expire_at)));
  if (!r.notice.empty()) json_object_object_add(d, "warning", json_object_new_string(r.notice.c_str()));
  for (size_t i = 0; i < r.count(); i++) {
    const ProxyConfig *p = r.proxies[i].get();
    json_object *entry = json_object_new_object();
    const char *name = subscription_result_proxy_name(&r, i);
    json_object_object_add(entry, "name", json_object_new_string(name ? name : ""));
    json_object_object_add(entry, "protocol", json_object_new_string(protocol_name(p)));
    json_object_object_add(entry, "server", json_object_new_string(p ? p->server.c_str() : ""));
    json_object_object_add(entry, "port", json_object_new_int(p ? p->port : 0));
    json_object_array_add(proxies, entry);
  }
  json_object_object_add(d, "proxies", proxies);
  print_pretty(d);
}

// Reads a subscription file: 0 with its text, or a code with an error text.
int read_file(const std::string &path, std::string *text, std::string *error) {
  logger_log(LOG_LEVEL_INFO, "subscription_parser", "Reading subscription from file: %s", path.c_str());
  unique_file f(fopen(path.c_str(), "rb"));
  if (!f) {
    *error = "Failed to open file: " + path;
    return 7;
  }
  struct stat st {};
  long size = fstat(fileno(f.get()), &st) == 0 ? long(st.st_size) : -1;
  if (size <= 0 || size_t(size) > kFileMax) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "Invalid file size: %ld", size);
    *error = buffer;
    return 904;
  }
  if (!alloc_try_resize(text, size_t(size))) {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "Failed to allocate memory for file (%ld bytes)", size);
    *error = buffer;
    logger_log(LOG_LEVEL_ERR, "subscription_parser", "%s", buffer);
    return 4;
  }
  size_t got = fread(text->data(), 1, text->size(), f.get());
  f.reset();
  if (got != size_t(size)) {
    char buffer[128];
    snprintf(buffer, sizeof buffer, "Failed to read file completely (%zu/%ld bytes)", got, size);
    *error = buffer;
    return 904;
  }
  return 0;
}

}  // namespace

namespace {

// --url: the fetched body, decoded when it is Base64, with its link names
// normalised.
void print_url_export(const std::string &source, const SubscriptionOptions &options) {
  SubscriptionFetchOutput fetched;
  int rc = subscription_fetch(source.c_str(), nullptr, &options, &fetched);
  if (rc != 0) {
    debug_cli_error_json(fetched.error.empty() ? error_code_to_string(rc) : fetched.error.c_str());
    return;
  }
  std::string decoded;
  bool base64 = false;
  rc = subscription_decode_base64_body(fetched.body.c_str(), &decoded, &options, &base64);
  // The decoder's own failure: a fetch error the cache stood in for is no
  // longer what went wrong.
  if (rc != 0) {
    debug_cli_error_json(subscription_decode_error_text(rc, base64));
    return;
  }
  std::string().swap(fetched.body);
  debug_cli_print_url_export(decoded);
}

}  // namespace

void debug_cli_error_json(const char *error) {
  json_ptr doc(json_object_new_object());
  if (!doc) {
    print_out_of_memory();
    return;
  }
  json_object_object_add(doc.get(), "success", json_object_new_int(0));
  json_object_object_add(doc.get(), "error", json_object_new_string(error && *error ? error : "unknown error"));
  print_pretty(doc.get());
}

void debug_cli_print_block(const char *data, size_t length) {
  if (!data || length == 0) return;
  fwrite(data, 1, length, stdout);
  if (data[length - 1] != '\n') fputc('\n', stdout);
}

void debug_cli_print_url_export(const std::string &text) {
  std::string normalized;
  // A refusal is the answer: the raw text would pass for the export.
  if (!debug_cli_normalize_link_names(text, &normalized)) {
    logger_log(LOG_LEVEL_ERR, "cli_parse_subscription",
               "Cannot allocate memory to normalize subscription link names for --url export (%zu bytes)",
               text.size());
    debug_cli_error_json("Failed to allocate memory to normalize subscription link names");
    return;
  }
  debug_cli_print_block(normalized.data(), normalized.size());
}

bool debug_cli_normalize_link_names(const std::string &text, std::string *out) {
  out->clear();
  // The result is never longer than the text: one block, asked for.
  if (!alloc_try_reserve(out, text.size())) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    bool newline = end != std::string::npos;
    if (!newline) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    bool link = false;
    for (const char *prefix : kLinkPrefixes)
      if (line.rfind(prefix, 0) == 0) link = true;
    size_t hash = line.find('#');
    if (line.size() > 3 && link && hash != std::string_view::npos && hash + 1 < line.size()) {
      out->append(line.substr(0, hash + 1));
      append_decoded_name(line.substr(hash + 1), out);
    } else {
      out->append(line);
    }
    if (newline) out->push_back('\n');
    pos = end + 1;
  }
  return true;
}

void debug_cli_subscription_transport_options(const http_transport_info_t &info, SubscriptionOptions *options,
                                              std::string *proxy) {
  proxy->clear();
  options->allow_network = info.usable;
  if (info.usable &&
      (info.state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || info.state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK))
    *proxy = info.detail;
  options->proxy_url = proxy->empty() ? nullptr : proxy->c_str();
}

void debug_cli_cmd_parse_subscription(int argc, char **argv) {
  parse_args a;
  if (!read_args(argc, argv, &a)) {
    debug_cli_error_json(kUsage);
    debug_cli_usage_error();
    return;
  }
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.lenient = true;
  std::string proxy;
  bool web = a.source.rfind("http://", 0) == 0 || a.source.rfind("https://", 0) == 0;
  if (a.url_mode || web) {
    http_transport_info_t info;
    if (http_transport_get_info(&info) != 0) info.usable = false;
    debug_cli_subscription_transport_options(info, &options, &proxy);
  }
  if (!a.user_agent.empty()) options.user_agent = a.user_agent.c_str();
  if (a.has_model) options.device_model = a.model.c_str();
  if (a.has_os) options.device_os = a.os.c_str();
  if (a.has_os_version) options.os_version = a.os_version.c_str();
  if (a.has_app_version) options.app_version = a.app_version.c_str();
  if (a.has_hwid) options.hwid = a.hwid.c_str();

  if (a.url_mode) {
    print_url_export(a.source, options);
    return;
  }
  SubscriptionResult result;
  int rc = 0;
  if (web) {
    rc = subscription_fetch_and_parse(a.source.c_str(), &result, &options);
  } else {
    std::string text;
    rc = read_file(a.source, &text, &result.error);
    if (rc == 0) rc = subscription_parse_text(text.c_str(), &result, &options);
  }
  if (rc != 0) {
    debug_cli_error_json(result.error.empty() ? error_code_to_string(rc) : result.error.c_str());
    return;
  }
  print_summary(result);
  subscription_result_free(&result);
}

namespace {

// Up to 30 tries 2 s apart, a progress line every tenth failure; false,
// after the error line, when none passed.
bool retry_check(const char *what, function_ref<bool()> passes) {
  for (int attempt = 1; attempt <= 30; attempt++) {
    if (passes()) return true;
    if (attempt % 10 == 0) {
      printf("{\"status\":\"updating\",\"message\":\"%s unavailable [%d/30]...\"}\n", what, attempt);
      fflush(stdout);
    }
    env_sleep_ms(2000);
  }
  printf("{\"status\":\"error\",\"message\":\"%s check failed after 30 attempts\"}\n", what);
  fflush(stdout);
  return false;
}

}  // namespace

void debug_cli_update_lists_run() {
  auto line = [](const char *text) {
    printf("%s\n", text);
    fflush(stdout);
  };
  line(R"({"status":"updating","message":"Starting lists update..."})");
  line(R"({"status":"updating","message":"Checking DNS availability..."})");
  const bool dns_ok = retry_check("DNS", [] {
    char address[16];
    return resolve_ipv4("openwrt.org", "127.0.0.42", address) == 0;
  });
  if (!dns_ok) return;
  line(R"({"status":"updating","message":"DNS check passed"})");
  line(R"({"status":"updating","message":"Checking GitHub connectivity..."})");
  http_transport_info_t info;
  if (http_transport_get_info(&info) != 0 || !info.usable) {
    line(R"({"status":"error","message":"Daemon HTTP transport is unavailable"})");
    return;
  }
  bool bootstrap = info.state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || info.state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK;
  const bool web_ok = retry_check("GitHub", [&] {
    http_response_t response;
    const int rc = http_get_via("https://github.com/", &response, 3, bootstrap ? info.detail.c_str() : nullptr, nullptr);
    return rc == HTTP_STATUS_OK || response.http_code > 0;
  });
  if (!web_ok) return;
  line(R"({"status":"updating","message":"GitHub check passed"})");
  line(R"({"status":"updating","message":"Downloading and processing lists..."})");
  std::string script = env_path("/etc/init.d/kestrelix") + " reload";
  int status = bash_executor_run_timeout(script.c_str(), 120);
  // The init script's reload only hands the work to the daemon, which
  // downloads and applies the lists in the background: say so, rather than
  // reporting lists that have not been fetched yet as updated.
  if (status == 0) {
    line(R"({"status":"queued","message":"Lists update queued: the daemon downloads and applies them in the background"})");
  } else {
    printf("{\"status\":\"error\",\"message\":\"Failed to update lists\",\"code\":%d}\n", status);
    fflush(stdout);
  }
}

void debug_cli_cmd_update_lists(int, char **) { debug_cli_update_lists_run(); }

void debug_cli_cmd_force_update_lists(int, char **) {
  int pid = 0;
  bool sent = process_tracked_is_running("daemon", "kestrelix", "daemon", nullptr) == 1 &&
              runtime_state_get_pid("daemon", &pid) == 1 && pid > 0 && kill(pid_t(pid), SIGUSR1) == 0;
  printf("%s\n", sent ? R"({"success":true,"message":"Force lists update requested"})"
                      : R"({"success":false,"error":"daemon not running"})");
  fflush(stdout);
}
