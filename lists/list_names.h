// The names lists are found again by across rebuilds: list identifiers,
// hashed rule-set tags, nft set names of parental-control dnsmasq sets, the
// rule-set path of a mixed list and the set names the live dnsmasq files use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t LIST_NAME_MAX = 64;  // list identifier buffer, incl. terminator

// Every byte other than [A-Za-z0-9_] becomes '_', in place.
char *nft_set_name_sanitize(char *name);
// prefix + body (part A, sep, part B) cut to fit + sep + 8 hex of FNV-1a over
// "key|partA|data" + suffix. Returns the length snprintf reports.
int build_hashed_name(char *out, size_t size, const char *prefix, const char *part_a, const char *part_b,
                      const char *key, const char *data, const char *suffix, char separator);
// {kind}-{section}-{identifier}-{8 hex}.
int build_list_tag(char *out, size_t size, const char *kind, const char *section, const char *reference);
std::string build_list_tag(const char *kind, const char *section, const char *reference, size_t size = 128);
// A short [A-Za-z0-9_] identifier of a URL or path (at most 63 characters).
void list_name_from_url(const char *reference, char out[LIST_NAME_MAX]);
std::string list_name_from_url(const char *reference);
char *pc_dns_set_name_community(char out[128], const char *section, const char *list);
char *pc_dns_set_name_user_mixed(char out[128], const char *section, const char *reference, const char *identifier);
// The rule-set JSON a section's mixed list is read from; out untouched when
// an argument is missing.
void pc_mixed_list_json_path(const char *section, const char *reference, std::string &out);
// The kestrelix nft set names the live dnsmasq files fill. 0, or -1 when
// /tmp/dnsmasq.d exists but cannot be read.
int dnsmasq_scan_live_nftsets(std::vector<std::string> &names);
