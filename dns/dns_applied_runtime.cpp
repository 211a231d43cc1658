// The applied DNS runtime (see dns_applied_runtime.h).
#include "dns/dns_applied_runtime.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "health_monitor";

// The last applied DNS runtime the process knows, under its lock.
struct applied_runtime_cache {
  kx_mutex lock;
  dns_applied_runtime record GUARDED_BY(lock);
  bool valid GUARDED_BY(lock) = false;
};

applied_runtime_cache &applied_cache() { return process_wide<applied_runtime_cache>(); }

json_object *server_by_tag(json_object *servers, const char *tag) {
  const size_t n = json_object_array_length(servers);
  for (size_t i = 0; i < n; ++i) {
    json_object *entry = json_object_array_get_idx(servers, i);
    const char *t = json_get_string(entry, "tag");
    if (t && strcmp(t, tag) == 0) return entry;
  }
  return nullptr;
}

// The detour of a server entry, empty when missing or the direct outbound.
void copy_detour(json_object *entry, char *out, size_t size) {
  const char *detour = json_get_string(entry, "detour");
  out[0] = '\0';
  if (detour && strcmp(detour, "direct-out") != 0) snprintf(out, size, "%s", detour);
}

int default_port(const char *type) {
  if (strcmp(type, "doh") == 0 || strcmp(type, "h3") == 0) return 443;
  if (strcmp(type, "dot") == 0 || strcmp(type, "doq") == 0) return 853;
  return 53;
}

std::string hash_text(uint32_t hash) {
  char text[16];
  snprintf(text, sizeof text, "%08x", hash);
  return text;
}

std::optional<uint32_t> persisted_hash() {
  std::optional<uint32_t> out;
  runtime_state_txn txn;
  if (!txn.ok()) return out;
  const char *text = json_get_string(json_member(runtime_state_dns_recovery(false), "applied_runtime"), "hash");
  if (!text || !*text) return out;
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text, &end, 16);
  if (errno == 0 && end && *end == '\0' && value <= 0xffffffffULL && text[0] != '-' && text[0] != '+')
    out = static_cast<uint32_t>(value);
  return out;
}

std::string live_dir() { return env_path(SINGBOX_CONFIG_DIR); }

}  // namespace

std::string dns_live_dns_file() { return live_dir() + "/10-dns.json"; }

int dns_recovery_parse_dns_runtime(json_object *doc, dns_applied_runtime *out) {
  if (!out) return 0;
  const uint32_t hash = out->hash;
  *out = dns_applied_runtime{};
  out->hash = hash;
  json_object *servers = json_member(json_member(doc, "dns"), "servers");
  if (!servers || !json_object_is_type(servers, json_type_array)) return 0;
  json_object *main = server_by_tag(servers, "dns-main");
  const char *type = dns_type_from_transport(json_get_string(main, "type"));
  const char *server = json_get_string(main, "server");
  if (!type || !server || !*server) return 0;
  snprintf(out->main_type, sizeof out->main_type, "%s", type);
  int port = default_port(type);
  json_object *port_value = json_member(main, "server_port");
  if (port_value && json_object_is_type(port_value, json_type_int)) {
    int64_t p = json_object_get_int64(port_value);
    if (p >= 1 && p <= 65535) port = static_cast<int>(p);
  }
  const char *path = json_get_string(main, "path");
  int n = snprintf(out->main_spec, sizeof out->main_spec, "%s|%d|%s", server, port, path ? path : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof out->main_spec) {
    out->main_spec[0] = '\0';
    return 0;
  }
  copy_detour(main, out->main_detour, sizeof out->main_detour);
  if (!dns_type_is_encrypted(type)) return 1;
  json_object *bootstrap = server_by_tag(servers, "bootstrap-dns");
  const char *bootstrap_server = json_get_string(bootstrap, "server");
  if (!bootstrap_server || !*bootstrap_server) return 0;
  copy_detour(bootstrap, out->bootstrap_detour, sizeof out->bootstrap_detour);
  return 1;
}

int dns_recovery_read_dns_runtime(const char *config_dir, dns_applied_runtime *out) {
  if (!out) return 0;
  *out = dns_applied_runtime{};
  if (!config_dir || !*config_dir) return 0;
  std::string path = std::string(config_dir) + "/10-dns.json";
  if (path.size() > 4095) return 0;
  std::optional<std::string> text = file_read_all(path.c_str());
  if (!text) return 0;
  // The hash covers the text up to its first NUL, as a C string would.
  const size_t len = strnlen(text->c_str(), text->size());
  out->hash = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(text->data()), static_cast<uInt>(len)));
  json_ptr doc = json_parse_strict(text->substr(0, len));
  return doc ? dns_recovery_parse_dns_runtime(doc.get(), out) : 0;
}

void dns_recovery_cache_applied_runtime(const dns_applied_runtime *record) {
  applied_runtime_cache &cache = applied_cache();
  kx_lock_guard lock(cache.lock);
  cache.valid = record != nullptr;
  cache.record = record ? *record : dns_applied_runtime{};
}

int dns_applied_runtime_cached(dns_applied_runtime *out) {
  applied_runtime_cache &cache = applied_cache();
  kx_lock_guard lock(cache.lock);
  if (!cache.valid) return 0;
  if (out) *out = cache.record;
  return 1;
}

int dns_applied_runtime_hash(uint32_t *out) {
  dns_applied_runtime copy;
  if (dns_applied_runtime_cached(&copy)) {
    if (out) *out = copy.hash;
    return 1;
  }
  if (std::optional<uint32_t> stored = persisted_hash()) {
    if (out) *out = *stored;
    return 1;
  }
  // Another thread may have recorded the runtime meanwhile.
  if (dns_applied_runtime_cached(&copy)) {
    if (out) *out = copy.hash;
    return 1;
  }
  return 0;
}

int dns_runtime_info_read(dns_applied_runtime *out) {
  uint32_t known = 0;
  if (!dns_applied_runtime_hash(&known)) return 0;
  dns_applied_runtime record;
  if (!dns_recovery_read_dns_runtime(live_dir().c_str(), &record)) return 0;
  if (record.hash != known) return 0;
  {
    applied_runtime_cache &cache = applied_cache();
    kx_lock_guard lock(cache.lock);
    if (!cache.valid) {
      cache.record = record;
      cache.valid = true;
    }
    if (cache.record.hash != record.hash) return 0;
  }
  if (out) *out = record;
  return 1;
}

int dns_runtime_info_available() { return dns_runtime_info_read(nullptr); }

int dns_runtime_main_transport_kind(int *kind) {
  dns_applied_runtime record;
  if (!dns_runtime_info_read(&record)) return 0;
  if (kind) *kind = dns_type_is_encrypted(record.main_type) ? 1 : 2;
  return 1;
}

int dns_recovery_runtime_differs(const char *config_dir) {
  dns_applied_runtime record;
  uint32_t known = 0;
  if (!dns_recovery_read_dns_runtime(config_dir, &record)) return 1;
  if (!dns_applied_runtime_hash(&known)) return 1;
  return record.hash == known ? 0 : 1;
}

void dns_recovery_forget_applied_runtime() {
  dns_recovery_cache_applied_runtime(nullptr);
  runtime_state_dns_recovery_delete("applied_runtime");
}

int dns_applied_runtime_store_live() {
  const std::string dir = live_dir();
  dns_applied_runtime record;
  if (!dns_recovery_read_dns_runtime(dir.c_str(), &record)) {
    dns_recovery_forget_applied_runtime();
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read applied sing-box DNS config from %s", SINGBOX_CONFIG_DIR);
    return 0;
  }
  dns_recovery_cache_applied_runtime(&record);
  const std::string text = hash_text(record.hash);
  bool stored = false;
  {
    runtime_state_txn txn;
    json_object *applied =
        txn.ok() ? json_get_or_add_object(runtime_state_dns_recovery(true), "applied_runtime", true) : nullptr;
    if (applied) {
      json_object *current = json_member(applied, "hash");
      if (current && json_object_is_type(current, json_type_string) && text == json_object_get_string(current)) {
        stored = true;
      } else {
        json_object_object_add(applied, "hash", json_object_new_string(text.c_str()));
        stored = txn.save() == 0;
      }
    }
  }
  if (!stored) {
    // The in-process copy stays valid and wins over whatever is stored.
    runtime_state_dns_recovery_delete("applied_runtime");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist applied DNS hash; using authoritative in-process state");
  }
  return 1;
}
