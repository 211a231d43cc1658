// DNS catalogs (see dns_catalog.h): parser, caches, queries and the merge.
#include "dns/dns_catalog.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "dns_catalog";
constexpr const char *k_dns_types[DNS_TYPE_COUNT] = {"udp", "tcp", "doh", "dot", "doq", "h3"};
constexpr int k_default_ports[DNS_TYPE_COUNT] = {53, 53, 443, 853, 853, 443};
constexpr size_t kServerTextMax = 255;
constexpr size_t kLabelMax = 191;

struct role_files {
  const char *name;
  const char *active;
  const char *factory;
};
constexpr role_files kRoles[2] = {
    {"main", "/etc/kestrelix/dns-main.json", "/usr/share/kestrelix/defaults/dns-main.json"},
    {"bootstrap", "/etc/kestrelix/dns-bootstrap.json", "/usr/share/kestrelix/defaults/dns-bootstrap.json"},
};

// The cached catalog of each role.
struct caches_tag {};
std::array<dns_catalog_cache, 2> &caches() { return process_wide<std::array<dns_catalog_cache, 2>, caches_tag>(); }

// The open batches of this thread and the roles whose files they looked at.
struct batch_scope {
  int depth = 0;
  bool checked[2] = {false, false};
};
thread_local batch_scope t_batch;

bool array_has_ci(json_object *array, const char *value) {
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object *v = json_object_array_get_idx(array, i);
    if (json_object_is_type(v, json_type_string) && strcasecmp(json_object_get_string(v), value) == 0) return true;
  }
  return false;
}

bool array_has_exact(json_object *array, const char *value) {
  if (array == nullptr || !json_object_is_type(array, json_type_array)) return false;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; ++i) {
    json_object *v = json_object_array_get_idx(array, i);
    if (json_object_is_type(v, json_type_string) && strcmp(json_object_get_string(v), value) == 0) return true;
  }
  return false;
}

bool has_white_space(const char *text) { return strpbrk(text, " \t\n\v\f\r") != nullptr; }

// A string member of 1..max characters; false when absent, empty, too long
// or not a string.
bool read_text(json_object *obj, const char *key, size_t max, std::string &out) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return false;
  size_t len = static_cast<size_t>(json_object_get_string_len(v));
  const char *s = json_object_get_string(v);
  if (len == 0 || len > max || strlen(s) != len) return false;
  out.assign(s, len);
  return true;
}

bool read_int(json_object *v, int64_t &out) {
  if (!json_object_is_type(v, json_type_int)) return false;
  out = json_object_get_int64(v);
  return true;
}

bool parse_endpoint(json_object *value, int protocol, dns_catalog_endpoint &out) {
  if (!json_object_is_type(value, json_type_object)) return false;
  if (!read_text(value, "host", kServerTextMax, out.host) || has_white_space(out.host.c_str())) return false;
  out.port = static_cast<unsigned>(k_default_ports[protocol]);
  json_object *port = nullptr;
  if (json_object_object_get_ex(value, "port", &port)) {
    int64_t p = 0;
    if (!read_int(port, p) || p < 1 || p > 65535) return false;
    out.port = static_cast<unsigned>(p);
  }
  if (json_object_object_get_ex(value, "path", nullptr)) {
    if (!read_text(value, "path", kServerTextMax, out.path) || out.path[0] != '/') return false;
  } else if (protocol == 2 || protocol == 5) {
    return false;
  }
  out.present = true;
  return true;
}

bool parse_server(json_object *obj, dns_catalog_server &s) {
  if (!json_object_is_type(obj, json_type_object)) return false;
  if (!read_text(obj, "value", kServerTextMax, s.value) || !read_text(obj, "label", kLabelMax, s.label)) return false;
  if (has_white_space(s.value.c_str())) return false;
  json_object *protocols = json_member(obj, "protocols");
  if (!protocols || !json_object_is_type(protocols, json_type_array) || json_object_array_length(protocols) == 0)
    return false;
  for (size_t i = 0; i < json_object_array_length(protocols); ++i) {
    json_object *p = json_object_array_get_idx(protocols, i);
    int idx = json_object_is_type(p, json_type_string) ? dns_type_index(json_object_get_string(p)) : -1;
    if (idx < 0) return false;
    s.protocols |= 1u << idx;
  }
  json_object *aliases = nullptr;
  if (json_object_object_get_ex(obj, "aliases", &aliases)) {
    if (!json_object_is_type(aliases, json_type_array) || json_object_array_length(aliases) > DNS_CATALOG_MAX_ALIASES)
      return false;
    for (size_t i = 0; i < json_object_array_length(aliases); ++i) {
      json_object *a = json_object_array_get_idx(aliases, i);
      if (!json_object_is_type(a, json_type_string)) return false;
      std::string alias = json_object_get_string(a);
      if (alias.empty() || alias.size() > kServerTextMax || has_white_space(alias.c_str()) ||
          alias.size() != static_cast<size_t>(json_object_get_string_len(a)))
        return false;
      s.aliases.push_back(std::move(alias));
    }
  }
  json_object *endpoints = nullptr;
  if (json_object_object_get_ex(obj, "endpoints", &endpoints)) {
    if (!json_object_is_type(endpoints, json_type_object)) return false;
    bool ok = true;
    json_object_object_foreach(endpoints, key, value) {
      int idx = dns_type_index(key);
      if (idx < 0 || !(s.protocols & (1u << idx)) || !parse_endpoint(value, idx, s.endpoints[idx])) {
        ok = false;
        break;
      }
    }
    if (!ok) return false;
  }
  for (int i = 2; i < DNS_TYPE_COUNT; ++i)
    if ((s.protocols & (1u << i)) && !s.endpoints[i].present) return false;
  return true;
}

// ASCII case-insensitive byte order; a prefix sorts first.
int compare_fold(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The label; for plain protocols a label "<value> (<provider>)" sorts by the
// provider alone.
std::string sort_key(const dns_catalog_server &s, int protocol) {
  if (protocol > 1) return s.label;
  const std::string prefix = s.value + " (";
  const std::string &l = s.label;
  if (l.size() > prefix.size() + 1 && l.compare(0, prefix.size(), prefix) == 0 && l.back() == ')')
    return l.substr(prefix.size(), l.size() - prefix.size() - 1);
  return s.label;
}

bool parse_recovery(json_object *recovery, dns_catalog &c) {
  if (!recovery || !json_object_is_type(recovery, json_type_object)) return false;
  bool ok = true;
  json_object_object_foreach(recovery, key, value) {
    int idx = dns_type_index(key);
    if (idx < 0 || !json_object_is_type(value, json_type_array)) {
      ok = false;
      break;
    }
    size_t n = json_object_array_length(value);
    if (n > DNS_CATALOG_MAX_RECOVERY || n > c.servers.size()) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < n && ok; ++i) {
      json_object *e = json_object_array_get_idx(value, i);
      ok = false;
      if (!json_object_is_type(e, json_type_string)) break;
      const char *text = json_object_get_string(e);
      for (size_t s = 0; s < c.servers.size(); ++s) {
        if (c.servers[s].value != text) continue;
        std::vector<size_t> &list = c.recovery[idx];
        ok = (c.servers[s].protocols & (1u << idx)) && std::find(list.begin(), list.end(), s) == list.end();
        if (ok) list.push_back(s);
        break;
      }
    }
    if (!ok) break;
  }
  if (!ok) return false;
  for (int p = 0; p < DNS_TYPE_COUNT; ++p) {
    std::vector<size_t> &list = c.recovery[p];
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) {
      int cmp = compare_fold(sort_key(c.servers[a], p), sort_key(c.servers[b], p));
      return cmp != 0 ? cmp < 0 : a < b;
    });
  }
  return true;
}

bool file_identity(const char *path, dns_catalog_file_id &id, bool &regular) {
  struct stat st {};
  regular = false;
  if (stat(path, &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  id = {path, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return true;
}

bool lock_cache(int role, dns_catalog_cache **out) {
  if (role != DNS_CATALOG_ROLE_MAIN && role != DNS_CATALOG_ROLE_BOOTSTRAP) return false;
  if (!dns_catalog_acquire(role, out)) return false;
  return true;
}

void set_out(char *out, const std::string &text) {
  if (!out) return;
  snprintf(out, DNS_CATALOG_OUT_SIZE, "%s", text.c_str());
}

}  // namespace

int dns_type_index(const char *type) {
  if (type == nullptr) return -1;
  for (int i = 0; i < DNS_TYPE_COUNT; ++i) {
    if (strcmp(type, k_dns_types[i]) == 0) return i;
  }
  return -1;
}

const char *dns_type_name(int index) { return index >= 0 && index < DNS_TYPE_COUNT ? k_dns_types[index] : nullptr; }

int dns_type_default_port(int index) { return index >= 0 && index < DNS_TYPE_COUNT ? k_default_ports[index] : 0; }

void dns_catalog_server_free(dns_catalog_server *server) {
  if (server) *server = dns_catalog_server{};
}

void dns_catalog_free(dns_catalog *catalog) {
  if (catalog) *catalog = dns_catalog{};
}

int dns_catalog_parse(json_object *doc, dns_catalog *out) {
  if (!out) return 0;
  dns_catalog_free(out);
  if (!doc || !json_object_is_type(doc, json_type_object)) return 0;
  json_object *version = json_member(doc, "version");
  int64_t v = 0;
  if (!version || !read_int(version, v) || v != 1) return 0;
  json_object *servers = json_member(doc, "servers");
  if (!servers || !json_object_is_type(servers, json_type_array)) return 0;
  size_t n = json_object_array_length(servers);
  if (n == 0 || n > DNS_CATALOG_MAX_SERVERS) return 0;
  dns_catalog c;
  for (size_t i = 0; i < n; ++i) {
    dns_catalog_server s;
    if (!parse_server(json_object_array_get_idx(servers, i), s)) return 0;
    for (const dns_catalog_server &earlier : c.servers)
      if (strcasecmp(earlier.value.c_str(), s.value.c_str()) == 0) return 0;
    c.servers.push_back(std::move(s));
  }
  if (!parse_recovery(json_member(doc, "recovery"), c)) return 0;
  *out = std::move(c);
  return 1;
}

int dns_catalog_json_is_valid(json_object *catalog) {
  dns_catalog scratch;
  return dns_catalog_parse(catalog, &scratch);
}

int dns_endpoint_parse(const char *text, int protocol, dns_endpoint *out) {
  if (!text || !out || protocol < 0 || protocol >= DNS_TYPE_COUNT) return 0;
  const char *scheme = strstr(text, "://");
  if (scheme) text = scheme + 3;
  const char *slash = strchr(text, '/');
  std::string host_part = slash ? std::string(text, static_cast<size_t>(slash - text)) : std::string(text);
  std::string path = slash ? std::string(slash) : std::string();
  if (host_part.empty() || host_part.size() > 255 || path.size() >= 256) return 0;
  int port = k_default_ports[protocol];
  size_t colon = host_part.find(':');
  if (colon != std::string::npos && host_part.find(':', colon + 1) == std::string::npos) {
    std::string digits = host_part.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    port = atoi(digits.c_str());
    if (port < 1 || port > 65535) return 0;
    host_part.resize(colon);
  }
  if (host_part.empty()) return 0;
  out->host = std::move(host_part);
  out->path = std::move(path);
  out->port = port;
  return 1;
}

bool dns_endpoint_equal(const dns_endpoint &a, const dns_endpoint &b) {
  return a.port == b.port && strcasecmp(a.host.c_str(), b.host.c_str()) == 0 && a.path == b.path;
}

int dns_catalog_server_matches(const dns_catalog_server &server, int protocol, const char *text) {
  dns_endpoint wanted;
  if (!dns_endpoint_parse(text, protocol, &wanted)) return 0;
  dns_endpoint other;
  if (dns_endpoint_parse(server.value.c_str(), protocol, &other) && dns_endpoint_equal(wanted, other)) return 1;
  for (const std::string &alias : server.aliases)
    if (dns_endpoint_parse(alias.c_str(), protocol, &other) && dns_endpoint_equal(wanted, other)) return 1;
  const dns_catalog_endpoint &ep = server.endpoints[protocol];
  if (!ep.present) return 0;
  other.host = ep.host;
  other.port = static_cast<int>(ep.port);
  other.path = ep.path;
  return dns_endpoint_equal(wanted, other) ? 1 : 0;
}

int dns_catalog_load_file(dns_catalog_cache *cache, int role, const char *path, const dns_catalog_file_id &id) {
  if (!cache || !path) return 0;
  if (cache->rejected && cache->rejected_id == id) return 0;
  bool ok = false;
  dns_catalog fresh;
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
      static_cast<size_t>(st.st_size) <= DNS_CATALOG_TEXT_MAX) {
    std::string text;
    if (file_read_text(path, text, DNS_CATALOG_TEXT_MAX + 1) == 0 && !text.empty()) {
      // Not rejected: the file is not known to be broken, and the next
      // acquire reads it again.
      const json_parse_share share(text, kModule, path);
      if (!share) return 0;
      json_ptr doc = json_parse_strict(text);
      ok = doc && dns_catalog_parse(doc.get(), &fresh) == 1;
    }
  }
  if (ok) {
    cache->catalog = std::move(fresh);
    cache->loaded = true;
    cache->loaded_id = id;
    // A factory load keeps the broken active file's identity, so it is
    // neither parsed nor reported again until it changes.
    if (cache->rejected_id.path == id.path) cache->rejected = false;
    return 1;
  }
  cache->rejected = true;
  cache->rejected_id = id;
  logger_log(LOG_LEVEL_WARN, kModule, "Rejected invalid %s DNS catalog %s", kRoles[role == 1 ? 1 : 0].name, path);
  return 0;
}

int dns_catalog_acquire(int role, dns_catalog_cache **out) {
  if (out) *out = nullptr;
  if (!out || (role != DNS_CATALOG_ROLE_MAIN && role != DNS_CATALOG_ROLE_BOOTSTRAP)) return 0;
  dns_catalog_cache *cache = &caches()[role];
  if (pthread_mutex_lock(&cache->mutex) != 0) return 0;
  if (t_batch.depth > 0) {
    if (t_batch.checked[role]) {
      if (cache->loaded) {
        *out = cache;
        return 1;
      }
      pthread_mutex_unlock(&cache->mutex);
      return 0;
    }
    t_batch.checked[role] = true;
  }
  const std::string active = env_path(kRoles[role].active);
  const std::string factory = env_path(kRoles[role].factory);
  dns_catalog_file_id active_id, factory_id;
  bool active_regular = false, factory_regular = false;
  bool active_exists = file_identity(active.c_str(), active_id, active_regular);
  bool factory_exists = file_identity(factory.c_str(), factory_id, factory_regular);
  bool active_usable = active_exists && active_regular;
  if (active_usable) {
    if (cache->loaded && cache->loaded_id == active_id) {
      *out = cache;
      return 1;
    }
    if (dns_catalog_load_file(cache, role, active.c_str(), active_id)) {
      *out = cache;
      return 1;
    }
  }
  if ((!cache->loaded || !active_usable) && factory_exists) {
    if (cache->loaded && cache->loaded_id == factory_id) {
      *out = cache;
      return 1;
    }
    if (dns_catalog_load_file(cache, role, factory.c_str(), factory_id)) {
      if (active_exists)
        logger_log(LOG_LEVEL_WARN, kModule, "Using factory %s DNS catalog after active catalog failure",
                   kRoles[role].name);
      *out = cache;
      return 1;
    }
  }
  if (cache->loaded) {
    *out = cache;
    return 1;
  }
  pthread_mutex_unlock(&cache->mutex);
  return 0;
}

dns_catalog_batch::dns_catalog_batch() { ++t_batch.depth; }

dns_catalog_batch::~dns_catalog_batch() {
  if (--t_batch.depth == 0) t_batch.checked[0] = t_batch.checked[1] = false;
}

void dns_catalog_release(dns_catalog_cache *cache) {
  if (cache) pthread_mutex_unlock(&cache->mutex);
}

void dns_catalog_reset_caches() {
  for (dns_catalog_cache &cache : caches()) {
    pthread_mutex_lock(&cache.mutex);
    cache.loaded = false;
    cache.rejected = false;
    cache.loaded_id = {};
    cache.rejected_id = {};
    dns_catalog_free(&cache.catalog);
    pthread_mutex_unlock(&cache.mutex);
  }
}

size_t dns_catalog_recovery_count(int role, const char *protocol) {
  int p = dns_type_index(protocol);
  dns_catalog_cache *cache = nullptr;
  if (p < 0 || !lock_cache(role, &cache)) return 0;
  size_t n = cache->catalog.recovery[p].size();
  dns_catalog_release(cache);
  return n;
}

int dns_catalog_recovery_server(int role, const char *protocol, size_t position, char *out) {
  set_out(out, "");
  int p = dns_type_index(protocol);
  dns_catalog_cache *cache = nullptr;
  if (p < 0 || !out || !lock_cache(role, &cache)) return 0;
  const std::vector<size_t> &list = cache->catalog.recovery[p];
  int ok = position < list.size() ? 1 : 0;
  if (ok) set_out(out, cache->catalog.servers[list[position]].value);
  dns_catalog_release(cache);
  return ok;
}

int dns_catalog_resolve_server(int role, const char *protocol, const char *text, char *out, int *found) {
  set_out(out, "");
  if (found) *found = 0;
  int p = dns_type_index(protocol);
  dns_catalog_cache *cache = nullptr;
  if (p < 0 || !text || !lock_cache(role, &cache)) return 0;
  int result = 0;
  for (const dns_catalog_server &s : cache->catalog.servers) {
    bool matched = false;
    for (int i = 0; i < DNS_TYPE_COUNT && !matched; ++i)
      matched = (s.protocols & (1u << i)) && dns_catalog_server_matches(s, i, text);
    if (!matched) continue;
    if (found) *found = 1;
    if (s.protocols & (1u << p)) {
      set_out(out, s.value);
      result = 1;
      break;
    }
  }
  dns_catalog_release(cache);
  return result;
}

const dns_catalog_server *dns_catalog_match_server(const dns_catalog_cache *cache, int protocol, const char *text) {
  if (!cache || !text || protocol < 0 || protocol >= DNS_TYPE_COUNT) return nullptr;
  for (const dns_catalog_server &s : cache->catalog.servers)
    if ((s.protocols & (1u << protocol)) && dns_catalog_server_matches(s, protocol, text)) return &s;
  return nullptr;
}

int dns_catalog_server_default(const char *protocol, const char *text, char *out) {
  set_out(out, "");
  int p = dns_type_index(protocol);
  dns_catalog_cache *cache = nullptr;
  if (p < 2 || !out || !lock_cache(DNS_CATALOG_ROLE_MAIN, &cache)) return 0;
  const dns_catalog_server *s = dns_catalog_match_server(cache, p, text);
  if (s) set_out(out, s->value);
  dns_catalog_release(cache);
  return s ? 1 : 0;
}

int dns_catalog_server_endpoint(int role, const char *protocol, const char *text, char *host, int *port, char *path) {
  set_out(host, "");
  set_out(path, "");
  int p = dns_type_index(protocol);
  dns_catalog_cache *cache = nullptr;
  if (p < 2 || !lock_cache(role, &cache)) return 0;
  const dns_catalog_server *s = dns_catalog_match_server(cache, p, text);
  int ok = s && s->endpoints[p].present ? 1 : 0;
  if (ok) {
    set_out(host, s->endpoints[p].host);
    if (port) *port = static_cast<int>(s->endpoints[p].port);
    set_out(path, s->endpoints[p].path);
  }
  dns_catalog_release(cache);
  return ok;
}

int dns_catalog_self_check(int role) {
  if (dns_catalog_recovery_count(role, "invalid") != 0) return 0;
  char value[DNS_CATALOG_OUT_SIZE], resolved[DNS_CATALOG_OUT_SIZE], def[DNS_CATALOG_OUT_SIZE];
  for (int p = 0; p < DNS_TYPE_COUNT; ++p) {
    const char *proto = k_dns_types[p];
    size_t count = dns_catalog_recovery_count(role, proto);
    if (count > DNS_CATALOG_MAX_RECOVERY) return 0;
    std::vector<std::string> seen;
    for (size_t j = 0; j < count; ++j) {
      if (!dns_catalog_recovery_server(role, proto, j, value)) return 0;
      int found = 0;
      if (!dns_catalog_resolve_server(role, proto, value, resolved, &found) || !found || strcmp(resolved, value) != 0)
        return 0;
      if (std::find(seen.begin(), seen.end(), value) != seen.end()) return 0;
      seen.emplace_back(value);
      if (role != DNS_CATALOG_ROLE_MAIN || p < 2) continue;
      if (!dns_catalog_server_default(proto, value, def) || strcmp(def, value) != 0) return 0;
      char host[DNS_CATALOG_OUT_SIZE], path[DNS_CATALOG_OUT_SIZE];
      int port = 0;
      if (!dns_catalog_server_endpoint(role, proto, value, host, &port, path) || !host[0] || port < 1 || port > 65535)
        return 0;
      if ((p == 2 || p == 5) && path[0] != '/') return 0;
    }
    if (dns_catalog_recovery_server(role, proto, count, value)) return 0;
  }
  return 1;
}
json_ptr dns_catalog_clone_json(json_object *value) {
  if (value == nullptr) return nullptr;
  const char *text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  if (text == nullptr) return nullptr;
  return json_ptr(json_tokener_parse(text));
}

json_object *dns_catalog_find_server(json_object *servers, const char *value) {
  if (servers == nullptr || value == nullptr || !json_object_is_type(servers, json_type_array)) return nullptr;
  size_t n = json_object_array_length(servers);
  for (size_t i = 0; i < n; ++i) {
    json_object *server = json_object_array_get_idx(servers, i);
    json_object *v = nullptr;
    if (!json_object_object_get_ex(server, "value", &v) || !json_object_is_type(v, json_type_string)) continue;
    if (strcasecmp(json_object_get_string(v), value) == 0) return server;
  }
  return nullptr;
}

bool dns_catalog_merge_documents(json_object *result, json_object *existing) {
  json_object *rs = json_member(result, "servers");
  json_object *es = json_member(existing, "servers");
  if (!rs || !es || !json_object_is_type(rs, json_type_array) || !json_object_is_type(es, json_type_array))
    return false;
  size_t n = json_object_array_length(es);
  for (size_t i = 0; i < n; ++i) {
    json_object *server = json_object_array_get_idx(es, i);
    const char *value = json_get_string(server, "value");
    if (value == nullptr) return false;
    if (dns_catalog_find_server(rs, value) != nullptr) continue;
    json_ptr copy = dns_catalog_clone_json(server);
    if (!copy || json_object_array_add(rs, copy.get()) != 0) return false;
    copy.release();
  }
  json_object *rr = json_member(result, "recovery");
  json_object *er = json_member(existing, "recovery");
  if (!rr || !er || !json_object_is_type(rr, json_type_object) || !json_object_is_type(er, json_type_object))
    return false;
  bool ok = true;
  json_object_object_foreach(er, proto, entries) {
    if (!ok) break;
    if (dns_type_index(proto) < 0 || !json_object_is_type(entries, json_type_array)) {
      ok = false;
      break;
    }
    json_object *target = json_member(rr, proto);
    if (target == nullptr) {
      json_object *fresh = json_object_new_array();
      if (fresh == nullptr || json_object_object_add(rr, proto, fresh) != 0) {
        json_object_put(fresh);
        ok = false;
        break;
      }
      target = fresh;
    }
    if (!json_object_is_type(target, json_type_array)) {
      ok = false;
      break;
    }
    size_t m = json_object_array_length(entries);
    for (size_t i = 0; i < m && ok; ++i) {
      json_object *v = json_object_array_get_idx(entries, i);
      if (!json_object_is_type(v, json_type_string)) continue;
      json_object *server = dns_catalog_find_server(rs, json_object_get_string(v));
      if (server == nullptr || !array_has_exact(json_member(server, "protocols"), proto)) continue;
      const char *canonical = json_get_string(server, "value");
      if (canonical == nullptr || array_has_ci(target, canonical)) continue;
      if (!json_push(target, json_object_new_string(canonical))) ok = false;
    }
  }
  return ok;
}

int dns_catalog_merge(const char *existing, const char *base, std::string &out) {
  if (base == nullptr || strlen(base) > DNS_CATALOG_TEXT_MAX) return -1;
  json_ptr base_doc = json_parse_object_strict(base, kModule, "downloaded DNS catalog");
  if (!base_doc || !dns_catalog_json_is_valid(base_doc.get())) return -1;
  json_ptr result = dns_catalog_clone_json(base_doc.get());
  if (!result) return -1;
  if (existing != nullptr && strlen(existing) > DNS_CATALOG_TEXT_MAX) existing = nullptr;
  if (existing != nullptr) {
    json_ptr existing_doc = json_parse_object_strict(existing, kModule, "existing DNS catalog");
    if (!existing_doc || !dns_catalog_json_is_valid(existing_doc.get())) return -1;
    if (!dns_catalog_merge_documents(result.get(), existing_doc.get())) return -1;
  }
  if (!dns_catalog_json_is_valid(result.get())) return -1;
  std::string text = json_to_text(result.get(), JSON_C_TO_STRING_PRETTY);
  if (text.empty()) return -1;
  text.push_back('\n');
  if (text.size() + 1 > DNS_CATALOG_TEXT_MAX) return -1;
  out = std::move(text);
  return 0;
}
