// DNS server candidates: one server the daemon may try as main or bootstrap
// DNS or as a runtime fallback member, with the stable tags under which an
// engine configuration gives it a DNS server and a probe listener. Lists come
// from the user's UCI lists or the built-in servers of each protocol.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DNS_CANDIDATE_MAX = 160;
constexpr size_t DNS_BOOTSTRAP_CANDIDATE_MAX = 80;
constexpr uint32_t DNS_CANDIDATE_MAIN_PROBE_PORT = 11000;
constexpr uint32_t DNS_CANDIDATE_BOOTSTRAP_PROBE_PORT = 11200;

struct dns_candidate {
  uint32_t role = 0;  // 0 main, 1 bootstrap
  char type[16] = "";
  char server[256] = "";
  char tag[128] = "";
  char probe_tag[96] = "";
  uint32_t probe_port = 0;
};

// A user-configurable candidate list of the package kestrelix.
struct dns_candidate_source {
  const char *section;
  const char *enable_option;
  const char *const *protocols;
  const char *const *list_options;
  size_t protocol_count;
  uint32_t role;
  const char *label;
};

extern const dns_candidate_source DNS_SOURCE_MAIN_RECOVERY;
extern const dns_candidate_source DNS_SOURCE_BOOTSTRAP_RECOVERY;
extern const dns_candidate_source DNS_SOURCE_RUNTIME_FALLBACK;
// The runtime fallback source read from another UCI section (a routing
// section's own lists).
dns_candidate_source dns_candidate_source_in(const dns_candidate_source &base, const char *section);

size_t dns_builtin_server_count(const char *protocol);
const char *dns_builtin_server_at(const char *protocol, size_t index);

// 1 when added (or an equal candidate is present), 0 when the text does not
// normalise or the array is full.
int dns_candidate_add(dns_candidate *array, size_t *count, size_t capacity, uint32_t role, const char *type,
                      const char *server);
// Same type and the same normalised host, port and path.
int dns_candidate_matches(const dns_candidate *candidate, const char *type, const char *server);
int dns_candidate_tags(uint32_t role, const char *type, const char *server, char *tag, char *probe_tag);

// The source's user lists (the named protocol's first) when its enable option
// is "1" and `builtin_only` is off, else the built-in servers of the type.
size_t dns_candidates_collect(const dns_candidate_source &source, const char *type, dns_candidate *out,
                              size_t capacity, bool builtin_only);
size_t dns_recovery_main_candidates(const char *type, dns_candidate *out);
size_t dns_recovery_bootstrap_candidates(dns_candidate *out);
int dns_recovery_main_candidates_encrypted(const char *type);
