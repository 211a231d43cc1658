// The NaiveProxy client configuration: listener i belongs to proxy i.
#include "components/naive_manager.h"

#include <json-c/json.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/config_record.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/unavailable.h"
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

int naive_write_config(const config_record *config, const char *path) {
  if (!config || !path || !*path) return -1;
  std::vector<std::string> listen, proxy;
  const section_record *first = nullptr;
  for (const section_record_ptr &s : config->sections) {
    if (!s->enabled || !section_is_naive(s.get())) continue;
    const ProxyConfig *p = s->build.parsed_proxies.front().get();
    if (p->helper_local_port <= 0) continue;
    if (!first) first = s.get();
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

int naive_config_hash(std::string *digest) {
  if (!digest) return -1;
  digest->clear();
  std::string path = env_path("/tmp/kestrelix/naive/config.json"), out;
  if (access(path.c_str(), R_OK) != 0) return -1;
  if (command_run_argv_timeout({"sha256sum", path}, 10000, &out, 127) != 0) return -1;
  size_t end = out.find_first_of(" \t\r\n");
  std::string hex = out.substr(0, end);
  if (hex.size() != 64) return -1;
  *digest = hex;
  return 0;
}

// Reading the client's version is not part of this build yet.
int naive_read_version(const char *, std::string &out) {
  out.clear();
  feature_unavailable("naive_mgr", "the NaiveProxy version query");
  return -1;
}
