// The daemon's files in dnsmasq's conf-dir /tmp/dnsmasq.d. Files are written
// through a temporary whose name begins with "." (dnsmasq skips those), so a
// half-written file is never loaded.
#pragma once

#include <string>

// 1 when the name is exactly "kestrelix.conf".
int dns_is_own_dnsmasq_conf(const char *name);
// Writes `text` as /tmp/dnsmasq.d/<name> through a dotted temporary. 0 / -1.
int dnsmasq_files_write(const char *name, const std::string &text);
// Removes kestrelix.conf, the product's files and leftover dotted
// temporaries of the daemon, logging each.
void dnsmasq_files_remove_own();
