// The checked values every rule generator of table inet kestrelix writes:
// address families of list entries, set names, section marks, the desync
// mark. Nothing a list or a UCI value holds reaches a batch unchecked.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_record.h"

struct nft_batch;

// 4 or 6 for a valid address or CIDR of that family, 0 for anything else.
int nft_entry_family(const char *entry);
// `format` filled with the section's name, then every character other than
// a letter, digit or '_' turned into '_'. Declarations and references both
// come from here.
std::string nft_section_set_name(const char *format, const char *section_name);
std::string nft_section_set_name(const char *format, const char *a, const char *b);
// The set pair a section's own list entry fills with the addresses of its
// rule set: the "usrl_" set of a subnet list, the "ulst_" set of a mixed
// list (`mixed`), named by the hash of section and list, sanitised. The
// section's rules for running without FakeIP match the list through the
// same set, never a second copy of it.
std::string nft_section_list_set_name(const section_record *section, const std::string &entry, bool mixed);
// The section's mark: its own port OR 0x80000 with a per-section TPROXY
// port and DSCP off, else engine.tproxy_mark.
uint32_t section_tproxy_mark(const config_record *config, const section_record *section, const section_build &build);
// 1 when the section's outbound carries UDP.
int section_supports_udp(const section_record *section, const section_build &b);
// The desync mark as a number within 32 bits; false when unset or invalid.
bool nft_desync_mark(const config_record *config, uint32_t *mark);
// "nftset" 1, "route" (or unset/empty) 2, anything else 0.
int nft_global_exclude_mode(const config_record *config);
// The section's restriction to its list_source_ips for one family: 1 with
// an empty text (no restriction) or the "ip saddr { ... } " text; 0 when the
// family has no usable entry (no rules of that family).
int section_list_source_match(const section_record *section, bool ipv6, std::string &out);
// Quoted element of an interface set after the name check; false (WARN)
// when the name is not a valid interface name.
bool nft_add_interface_element(nft_batch *batch, const char *set, const char *name);
