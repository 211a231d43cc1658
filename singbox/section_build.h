// Everything one routing section adds to the main sing-box configuration:
// its runtime outbound (single outbound, selector, URL test or failover
// selector) with the members behind it, its route rule with its lists, its
// DNS pieces and its mixed proxy inbounds.
#pragma once

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "proxy/proxy_config.h"
#include "singbox/singbox_config_model.h"

// Below 0 when the section could not be built; 0 otherwise.
int config_add_section_to_singbox(singbox_config *doc, const section_record *section, section_build &b, const char *download_tag,
                                  bool bootstrap_mode, const char *desync_mark, const section_record *catch_all,
                                  bool catch_all_no_fakeip, const config_record *config, apply_build &build);
// Whether the build gives this section one outbound from one proxy: an
// enabled proxy section, not in failover, whose source is a link or a
// dedicated NaiveProxy, mieru, Snell or Sudoku configuration.
bool singbox_section_builds_single_proxy(const section_record *section, const section_build &b);
// Whether the build gives this section the sing-box outbound its user wrote
// (outbound_json): an enabled proxy section of that type, not in failover.
bool singbox_section_builds_custom_outbound(const section_record *section, const section_build &b);
// That outbound under `tag`; none with `refusal` saying why.
json_ptr singbox_section_custom_outbound(const section_record *section, const section_build &b, const char *tag,
                                        std::string &refusal);
// Whether the build gives this section a URL-test group over its links and
// extra VPN interfaces: an enabled URL-test section, not in failover.
bool singbox_section_builds_urltest_group(const section_record *section, const section_build &b);
// The proxy of a single-proxy section: its pool's first proxy, else its link parsed
// now (then owned by `parsed`). None when it has neither; `refusal` then holds
// why, the link reduced to its scheme and server.
ProxyConfig *singbox_section_single_proxy(const section_record *section, section_build &b, ProxyConfigPtr &parsed, std::string &refusal);
// The number of targets a block section blocks, as its status shows them:
// the rules counted in the download's count file of each mixed list, the
// entries of each community list's domain file, the listed domains and
// subnets, and the lines of the domain and subnet texts that are neither
// blank nor comments.
int singbox_sections_blocked_target_count(const section_record *section);
void singbox_sections_reset_runtime_tag(const section_record *section, section_build &b);
// 0 when the section has (or now got) its "%s__section" tag; -1 when it is taken.
int singbox_sections_assign_runtime_tag(const section_record *section, section_build &b, json_object *outbounds);
// The legacy manual outbound of a section (its protocol, server, port,
// transport and TLS fields) under its runtime tag, leaving with the proxy
// mark or the section's desync mark. 0; -1 on failure;
// SINGBOX_LEGACY_UNKNOWN_PROTOCOL for a protocol it cannot build (the caller
// says so in its own words).
constexpr int SINGBOX_LEGACY_UNKNOWN_PROTOCOL = -2;
int singbox_sections_add_legacy_outbound(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                         const char *desync_mark);
