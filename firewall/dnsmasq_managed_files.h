// The names of the dnsmasq files this daemon owns: the table generator reads
// them for the sets they feed, and the clean-up removes them. Both ask here,
// so neither reaches the other for the rule.
#pragma once

// 1 for a daemon-owned dnsmasq file name.
int dnsmasq_conf_is_managed(const char *name);
