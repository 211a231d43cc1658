// The OpenFlux client profile of a routing section: transport, server URLs,
// token, user id and codec, checked and ready for the client's launcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct section_record;
struct json_object;

// What the client's launcher needs of a section.
struct openflux_profile {
  std::string transport;          // "max", "yandex", "yandex_multistream", ...
  std::string url;                // single-URL transports
  std::vector<std::string> urls;  // "yandex_multistream"
  std::string max_token;          // "max"
  int64_t max_uid = 0;            // "max"
  std::string codec;
};

// 0 and a new profile in *out (owned by the caller, freed with
// openflux_profile_free), or -1 with the reason in `error` (cut to size).
int openflux_profile_from_section(const section_record *section, openflux_profile **out, char *error,
                                  size_t size);
// The same from a profile object: self-hosted members ("url", "urls") or
// those of an import link ("doc_url", "doc_urls").
int openflux_profile_from_json(json_object *object, bool self_hosted, openflux_profile **out, char *error,
                               size_t size);
// Frees a profile; none is a no-op.
void openflux_profile_free(openflux_profile *profile);
// Builds the section's profile and frees it again: 0, or -1 with the reason
// (the configuration's failover check of an OpenFlux main route).
int openflux_profile_check_section(const section_record *section, char *error, size_t size);
