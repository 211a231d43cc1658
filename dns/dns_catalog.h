// The DNS catalogs dns-main.json and dns-bootstrap.json: the file format and
// its validation, the two process-wide catalog caches (active file, factory
// copy as fallback, reloaded when the file's identity changes), the queries
// candidate building and DNS recovery use, and the merge of a shipped or
// downloaded catalog with the one already on the router.
#pragma once

#include <json-c/json.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json_ptr.h"

constexpr size_t DNS_CATALOG_TEXT_MAX = 131072;  // each catalog text, incl. the terminator
constexpr size_t DNS_CATALOG_MAX_SERVERS = 96;
constexpr size_t DNS_CATALOG_MAX_RECOVERY = 40;
constexpr size_t DNS_CATALOG_MAX_ALIASES = 12;
constexpr int DNS_TYPE_COUNT = 6;
constexpr size_t DNS_CATALOG_OUT_SIZE = 256;  // every text out-argument of the queries

constexpr int DNS_CATALOG_ROLE_MAIN = 0;
constexpr int DNS_CATALOG_ROLE_BOOTSTRAP = 1;

// 0..5 for "udp", "tcp", "doh", "dot", "doq", "h3" (exact), -1 otherwise.
int dns_type_index(const char *type);
// The name of a type index (nullptr outside 0..5) and its default port.
const char *dns_type_name(int index);
int dns_type_default_port(int index);

struct dns_catalog_endpoint {
  bool present = false;
  std::string host;
  unsigned port = 0;
  std::string path;  // empty when absent
};

struct dns_catalog_server {
  std::string value;
  std::string label;
  uint32_t protocols = 0;  // bit i: protocol i
  std::vector<std::string> aliases;
  dns_catalog_endpoint endpoints[DNS_TYPE_COUNT];
};

struct dns_catalog {
  std::vector<dns_catalog_server> servers;
  std::vector<size_t> recovery[DNS_TYPE_COUNT];  // server indexes, sorted by label
};

// A server text split for one protocol.
struct dns_endpoint {
  std::string host;
  std::string path;
  int port = 0;
};

// 1 and the filled record when the document is a valid catalog; 0 with the
// record emptied otherwise.
int dns_catalog_parse(json_object *doc, dns_catalog *out);
void dns_catalog_free(dns_catalog *catalog);
void dns_catalog_server_free(dns_catalog_server *server);

// 1 when dns_catalog_parse accepts the value (nothing is kept).
int dns_catalog_json_is_valid(json_object *catalog);

// A copy made through the value's text form; none when printing fails.
json_ptr dns_catalog_clone_json(json_object *value);

// The first server object of the array whose "value" equals the text,
// ignoring case (borrowed), or none.
json_object *dns_catalog_find_server(json_object *servers, const char *value);

// Merge the servers and recovery entries the existing catalog adds into the
// base catalog; out = the merged catalog, pretty with a trailing newline.
// existing may be none. 0 / -1 (out untouched on failure).
int dns_catalog_merge(const char *existing, const char *base, std::string &out);
// The merge step on parsed catalogs, without validation: servers of existing
// whose "value" result lacks (ignoring case) are appended as copies, and each
// recovery value of existing whose server in result lists that protocol is
// appended once (result's own spelling). false on malformed input.
bool dns_catalog_merge_documents(json_object *result, json_object *existing);

// Splits a server text for the protocol: an optional "scheme://" dropped, the
// host part up to the first "/", the rest the path; one ":" in the host part
// carries a port (1..65535), two or more (IPv6) keep the default. 1 / 0.
int dns_endpoint_parse(const char *text, int protocol, dns_endpoint *out);
// Ports equal, hosts equal ignoring ASCII case, paths exactly equal.
bool dns_endpoint_equal(const dns_endpoint &a, const dns_endpoint &b);
// 1 when the text designates the server for the protocol (its value, an
// alias, or its endpoint for the protocol).
int dns_catalog_server_matches(const dns_catalog_server &server, int protocol, const char *text);

// One role's process-wide cache. Files are identified by path, inode, size
// and modification time, so an unchanged file is never parsed twice and a
// rejected one is not parsed (or logged) again until it changes.
struct dns_catalog_file_id {
  std::string path;
  ino_t inode = 0;
  off_t size = 0;
  time_t mtime = 0;
  long mtime_ns = 0;
  bool operator==(const dns_catalog_file_id &) const = default;
};

struct dns_catalog_cache {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bool loaded = false;
  dns_catalog_file_id loaded_id;
  bool rejected = false;
  dns_catalog_file_id rejected_id;
  dns_catalog catalog;
};

// Loads one file into the cache; 1 when its catalog is now the current one.
// A file whose document the memory cannot hold now is not marked rejected:
// the next call reads it again.
int dns_catalog_load_file(dns_catalog_cache *cache, int role, const char *path, const dns_catalog_file_id &id);
// Locks the role's cache and brings it up to date: 1 with the mutex held
// (the caller unlocks it once it has copied what it needs), 0 with it
// released when no catalog is available.
int dns_catalog_acquire(int role, dns_catalog_cache **out);
void dns_catalog_release(dns_catalog_cache *cache);
// While one lives on a thread, that thread's acquisitions look at each
// role's files once and then take the cache as it stands: the many lookups
// of one candidate list cost one look at the disk instead of two stat calls
// each, and all of them see the same catalog. Batches nest.
class dns_catalog_batch {
 public:
  dns_catalog_batch();
  ~dns_catalog_batch();
  dns_catalog_batch(const dns_catalog_batch &) = delete;
  dns_catalog_batch &operator=(const dns_catalog_batch &) = delete;
};
// Test support: forget both caches (loaded and rejected identities).
void dns_catalog_reset_caches();

// Queries; each acquires and releases the role's catalog itself. Text outputs
// hold DNS_CATALOG_OUT_SIZE bytes and are emptied when nothing is found.
size_t dns_catalog_recovery_count(int role, const char *protocol);
int dns_catalog_recovery_server(int role, const char *protocol, size_t position, char *out);
int dns_catalog_resolve_server(int role, const char *protocol, const char *text, char *out, int *found);
// Under the held cache: the first server (document order) listing the
// protocol that matches the text, or none.
const dns_catalog_server *dns_catalog_match_server(const dns_catalog_cache *cache, int protocol, const char *text);
// Encrypted protocols, main catalog: the catalog's own value for the text.
int dns_catalog_server_default(const char *protocol, const char *text, char *out);
// Encrypted protocols: the catalog endpoint of the server the text names.
int dns_catalog_server_endpoint(int role, const char *protocol, const char *text, char *host, int *port, char *path);

// 1 when the catalog of the role is consistent with the queries built on it.
int dns_catalog_self_check(int role);
