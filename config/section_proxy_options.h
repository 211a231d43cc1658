// The proxy-source and URL-test options of a routing section: the kind of
// source, links and import texts, raw outbounds, URL-test links and
// behaviour, subscriptions with extra links, the manual proxy fields and the
// option groups of TrustTunnel, OpenFlux, FPTN, Mieru, Snell, Sudoku and
// NaiveProxy. Stored as read; their consistency is checked by later stages.
#pragma once

#include <string_view>
#include <vector>

#include "config/section_record.h"

// Proxy sections: every proxy-source option. proxy_config_type "urltest"
// switches the section to a URL test, whose options the parser reads next.
// False when memory for an option's values was refused (logged).
bool section_parse_proxy_options(section_record *section, const char *uci_name);
// URL-test sections: the links, the extra VPN interfaces and the common
// URL-test options with the fallback mode allowed.
void section_parse_urltest_options(section_record *section, const char *uci_name);
// The URL-test options shared by proxy, URL-test and VPN sections.
void section_parse_urltest_common(section_record *section, const char *uci_name, bool fallback_allowed);
// The FPTN options other than the access token and state file (read for
// every section whose main or failover source is "fptn").
void section_parse_fptn_options(section_record *section, const char *uci_name);

// Appends the name of every option read here.
void section_proxy_option_names(std::vector<std::string_view> &names);
