// A section's route offered as a plain HTTP/SOCKS proxy: sing-box mixed
// inbounds on the chosen addresses, each routed to the section's runtime
// outbound. Without credentials a mixed inbound never listens on a wildcard.
#pragma once

#include "config/config_record.h"
#include "singbox/singbox_config_model.h"

// The section named here gets the download proxy inbound in bootstrap mode.
void singbox_mixed_set_download_section(const char *name, int port);
void singbox_sections_add_mixed_inbounds(singbox_config *doc, const section_record *section, section_build &b, bool bootstrap_mode,
                                         const config_record *config);
void section_add_runtime_inbound_tag(const section_record *section, section_build &b, const char *tag);
