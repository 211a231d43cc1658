// Community lists: named lists many users share, selected by name. Their
// index and downloads come from the maker's service API (mode v2) or a public
// list repository (mode v1).
#pragma once

#include <string>
#include <vector>

#include "config/apply_build.h"
#include "lists/list_fetch.h"

// The one group of the "messengers" address files kept when its family is
// not downloaded in full: the messenger service that list is about.
constexpr const char *COMMUNITY_MESSENGER_GROUP = "telegram.org";

// A name may form a path, cache key or URL only when it is 1..64 letters,
// digits, '_' or '-'.
bool lists_community_name_is_valid(const char *name);
// The community lists that enabled UCI list sections of type "community"
// refer to for a section the apply keeps enabled (domain_list sections want
// domains, subnet_list ones subnets), at most 256 names; a name met again
// only adds its wish.
struct lists_community_ref {
  std::string name;
  bool wants_domains = false;
  bool wants_subnets = false;
};
struct lists_community_refs {
  std::vector<lists_community_ref> entries;
};
void lists_collect_community_refs(const config_record *config, const apply_build &build, lists_community_refs *out);
// "<release download base>/<name>.srs"; -1 for an empty name.
int lists_v1_release_url(const char *name, std::string &out);
// 1 when <name>_subnets.txt (or, with ipv6, <name>_subnets6.txt) is readable.
int lists_v1_subnet_artifacts_present(const char *name, bool ipv6);
// The API-stage downloads into the rule-set directory for the sections the
// apply keeps enabled and the engine, every list once per target, every
// artifact written through a temporary file; the number of errors (v2: 1
// when the mode cannot start).
int lists_download_community_v1(const config_record *config, const apply_build &build, const lists_download_context *ctx);
int lists_download_community_v2(const config_record *config, const apply_build &build, const lists_download_context *ctx);
