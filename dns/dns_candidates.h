// DNS candidates: the servers DNS recovery, the engine's runtime fallback and
// the DNS benchmark may try, from the user's UCI lists, the built-in servers
// of each protocol and the catalogs' recovery lists; normalised (catalog
// spellings become the catalog's value), de-duplicated, put in catalog order,
// with stable tags derived from the endpoint and a probe port from their
// position. Arrays are caller-owned, fixed-capacity, with a separate count.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DNS_CANDIDATE_MAX = 160;            // main, runtime fallback, benchmark per role
constexpr size_t DNS_BOOTSTRAP_CANDIDATE_MAX = 80;   // bootstrap recovery
constexpr size_t DNS_CANDIDATE_LIST_MAX = 40;        // one UCI list option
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

// A user-configurable candidate list of the package kestrelix; its role also
// names the catalog that orders it.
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
// The source's enable option reads exactly "1".
bool dns_candidate_source_enabled(const dns_candidate_source &source);

size_t dns_builtin_server_count(const char *protocol);
const char *dns_builtin_server_at(const char *protocol, size_t index);

// Normalised server text (256), host (256), port and path (256); 1 or 0.
int dns_candidate_normalize(uint32_t role, const char *type, const char *server, char *out_server, char *host,
                            int *port, char *path);
// Tag (128) and probe tag (96) of the normalised endpoint; 1 or 0.
int dns_candidate_tags(uint32_t role, const char *type, const char *server, char *tag, char *probe_tag);
int dns_candidate_main_tag(const char *type, const char *server, char *tag);
int dns_candidate_bootstrap_tag(const char *type, const char *server, char *tag);

// 1 when added (or an equal candidate is present), 0 when the text does not
// normalise or the array is full.
int dns_candidate_add(dns_candidate *array, size_t *count, size_t capacity, uint32_t role, const char *type,
                      const char *server);
// Clears the record; 1 when the text gives exactly one candidate.
int dns_candidate_single(dns_candidate *out, uint32_t role, const char *type, const char *server);
// Same type and the same normalised host, port and path (candidate's role).
int dns_candidate_matches(const dns_candidate *candidate, const char *type, const char *server);

// One UCI list of the source, in catalog order, appended to out; the number
// that did not fit.
size_t dns_candidates_read_list(const dns_candidate_source &source, const char *protocol, const char *list_option,
                                dns_candidate *out, size_t *count, size_t capacity);
// The named protocol's list first, then the others; the output count.
size_t dns_candidates_read_source(const dns_candidate_source &source, const char *protocol, dns_candidate *out,
                                  size_t capacity);
// Candidates the catalog's recovery list names first (list order), the rest
// by server text; the number refused (full output).
size_t dns_candidates_order_by_catalog(const dns_candidate *candidates, size_t n, uint32_t catalog_role,
                                       const char *protocol, dns_candidate *out, size_t *count, size_t capacity);
// Plain bootstrap candidates as bootstrap candidates of every protocol the
// bootstrap catalog allows, the named protocol first; the output count.
size_t dns_candidates_expand_bootstrap(const char *protocol, const dns_candidate *plain, size_t n,
                                       dns_candidate *out, size_t capacity);
// Every doh, dot, doq and h3 recovery entry of the role's catalog into out
// (DNS_CANDIDATE_MAX); 0, or -1 when an entry cannot be read or added.
int dns_catalog_candidates(uint32_t role, dns_candidate *out, size_t *count);

// The source's user lists (the named protocol's first) when its enable option
// is "1" and `builtin_only` is off, else the built-in servers of the type.
size_t dns_candidates_collect(const dns_candidate_source &source, const char *type, dns_candidate *out,
                              size_t capacity, bool builtin_only);
size_t dns_recovery_main_candidates(const char *type, dns_candidate *out);
size_t dns_recovery_bootstrap_candidates(dns_candidate *out);
int dns_recovery_main_candidates_encrypted(const char *type);
