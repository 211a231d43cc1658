// The DNS rules the whole build places around the sections' own: local names
// to dnsmasq, the FakeIP check, two refused query kinds and the direct
// answers of excluded sources before them; the catch-all's FakeIP rule and
// the closing rules of selective IPv6 after them.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

// The name the web interface resolves to see whether FakeIP answers.
inline constexpr const char *SINGBOX_FAKEIP_CHECK_HOST = "fakeip-check.kestrelix.invalid";
// The browsers' DNS-over-HTTPS canary: refusing it keeps them on the router.
inline constexpr const char *SINGBOX_DOH_CANARY_DOMAIN = "use-application-dns.net";

// False when the memory for the local names was refused (ERR logged): a
// rule without some of them would send those names elsewhere.
bool singbox_dns_add_local_rules(singbox_config *doc, const config_record *config, const apply_build &build,
                                 bool fakeip_in_use);
void singbox_dns_add_terminal_rules(singbox_config *doc, const config_record *config, const apply_build &build,
                                    bool fakeip_in_use);
// Suffixes (dnsmasq domain, LAN reverse zones) and exact names (dhcp domain
// sections, dnsmasq address entries) into fresh arrays; the count of both,
// -1 when the memory for the names was refused (ERR logged).
int singbox_dns_collect_local_domains(json_object *suffixes, json_object *names, const config_record *config);
void singbox_dns_collect_lan_ptr_suffixes(json_object *suffixes, const config_record *config);
// The reverse-zone suffix of a private or loopback IPv4 network, appended
// once; label names the source in the log ("network" when none).
void singbox_dns_add_ptr_suffix(json_object *suffixes, const char *address, const char *netmask, const char *label);
void singbox_dns_rule_limit_query_type(json_object *rule, const config_record *config, const apply_build &build);
