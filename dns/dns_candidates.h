// DNS candidates: the servers DNS recovery, the engine's runtime fallback and
// the DNS benchmark may try, from the user's UCI lists, the built-in rows and
// the catalogs' recovery lists; normalised, de-duplicated, put in catalog
// order, with stable tags derived from the endpoint and a probe port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t DNS_CANDIDATE_TYPE_SIZE = 16;
constexpr size_t DNS_CANDIDATE_SERVER_SIZE = 256;
constexpr size_t DNS_CANDIDATE_TAG_SIZE = 128;
constexpr size_t DNS_CANDIDATE_PROBE_TAG_SIZE = 96;
constexpr size_t DNS_CANDIDATE_LIST_MAX = 40;   // one UCI list option
constexpr size_t DNS_CANDIDATE_ARRAY_MAX = 160; // main, runtime fallback, benchmark per role
constexpr uint32_t DNS_CANDIDATE_MAIN_PORT_BASE = 11000;
constexpr uint32_t DNS_CANDIDATE_BOOTSTRAP_PORT_BASE = 11200;

// A flat record, copied by value.
struct dns_candidate {
  uint32_t role = 0;  // 0 main, 1 bootstrap
  char type[DNS_CANDIDATE_TYPE_SIZE] = "";
  char server[DNS_CANDIDATE_SERVER_SIZE] = "";
  char tag[DNS_CANDIDATE_TAG_SIZE] = "";
  char probe_tag[DNS_CANDIDATE_PROBE_TAG_SIZE] = "";
  uint32_t probe_port = 0;
};

// A user-configurable candidate list of package kestrelix.
struct dns_candidate_source {
  const char *section;
  const char *enable_option;
  const char *const *protocols;
  const char *const *list_options;
  size_t protocol_count;
  uint32_t role;
  int catalog_role;
  const char *label;
};
extern const dns_candidate_source DNS_SOURCE_MAIN_RECOVERY;
extern const dns_candidate_source DNS_SOURCE_BOOTSTRAP_RECOVERY;
extern const dns_candidate_source DNS_SOURCE_RUNTIME_FALLBACK;
// The source's enable option reads exactly "1".
bool dns_candidate_source_enabled(const dns_candidate_source &source);

size_t dns_builtin_server_count(const char *protocol);
const char *dns_builtin_server_at(const char *protocol, size_t index);

// Normalised server text (256), host (256), port and path (256); 1 or 0.
int dns_candidate_normalize(uint32_t role, const char *type, const char *text, char *server, char *host, int *port,
                            char *path);
// Tag (128) and probe tag (96) of the normalised endpoint; 1 or 0.
int dns_candidate_tags(uint32_t role, const char *type, const char *text, char *tag, char *probe_tag);
int dns_candidate_bootstrap_tag(const char *type, const char *text, char *tag);
int dns_candidate_main_tag(const char *type, const char *text, char *tag);

// 1 when the candidate has the type and both texts normalise to the same
// host, port and path for the candidate's role.
int dns_candidate_matches(const dns_candidate &candidate, const char *type, const char *text);
// Adds one candidate (probe port from its position); 1 when added or an equal
// one is present, 0 when the text does not normalise or the array is full.
int dns_candidate_add(std::vector<dns_candidate> &array, size_t capacity, uint32_t role, const char *type,
                      const char *text);
int dns_candidate_single(dns_candidate *out, uint32_t role, const char *type, const char *text);

// One UCI list of the source, in catalog order, appended to out; the number
// that did not fit.
size_t dns_candidates_read_list(const dns_candidate_source &source, const char *protocol, const char *list_option,
                                std::vector<dns_candidate> &out, size_t capacity);
// The named protocol's list first, then the others; the output count.
size_t dns_candidates_read_source(const dns_candidate_source &source, const char *protocol,
                                  std::vector<dns_candidate> &out, size_t capacity);
// Candidates the catalog's recovery list names first (list order), the rest
// by server text; the number refused (full output).
size_t dns_candidates_order_by_catalog(const std::vector<dns_candidate> &candidates, int catalog_role,
                                       const char *protocol, std::vector<dns_candidate> &out, size_t capacity);
// Plain bootstrap candidates as bootstrap candidates of every protocol the
// bootstrap catalog allows, the named protocol first; the output count.
size_t dns_candidates_expand_bootstrap(const char *protocol, const std::vector<dns_candidate> &plain,
                                       std::vector<dns_candidate> &out, size_t capacity);
// Every doh, dot, doq and h3 recovery entry of the role's catalog; 0 / -1.
int dns_catalog_candidates(uint32_t role, std::vector<dns_candidate> &out);
