// dnsmasq's server list (dhcp.@dnsmasq[0].server): the global upstreams and
// the domain-scoped entries ("/domain/server"), and the texts that name the
// engine's DNS listener. Writes are staged, never committed here.
#pragma once

#include <string>
#include <vector>

constexpr const char *DNS_RUNTIME_IP = "127.0.0.42";
constexpr int DNS_RUNTIME_PORT = 53;
constexpr const char *DNS_FALLBACK_SERVER = "77.88.8.8";

struct dns_server_split {
  std::vector<std::string> global;
  std::vector<std::string> scoped;  // entries beginning with '/'
  // For each global entry, how many domain-scoped entries stand before it.
  std::vector<size_t> scoped_before;
};

// Every entry of the list, leading blanks and tabs skipped, sorted into the
// two groups in order. Both empty when the option is missing.
dns_server_split dns_dnsmasq_split_servers();
// The global entries joined with newlines.
std::string dns_dnsmasq_global_text();
std::string dns_join_lines(const std::vector<std::string> &entries);
// The tokens of a text split at newlines and blanks.
std::vector<std::string> dns_split_tokens(const std::string &text);
// Rewrites the list where it stands: the domain-scoped entries first, then
// every token of `servers`. Nothing is ever dropped. Staged. 0 or -1.
int dns_dnsmasq_set_global_servers(const std::string &servers);
// The list of `scoped` and `globals` with each global entry after as many
// domain-scoped entries as `scoped_before` gives for it (the order of a
// recorded list); without one position per global entry, the domain-scoped
// entries come first.
std::vector<std::string> dns_server_list_interleave(const std::vector<std::string> &scoped,
                                                    const std::vector<std::string> &globals,
                                                    const std::vector<size_t> &scoped_before);
// Rewrites the list where it stands with the current domain-scoped entries
// and `globals` in the recorded order (see above); an empty result removes
// the option. Staged. 0 or -1.
int dns_dnsmasq_place_global_servers(const std::vector<std::string> &globals,
                                     const std::vector<size_t> &scoped_before);
// 1 when the newline-joined global entries equal the text exactly.
int dns_dnsmasq_global_servers_equal(const std::string &text);
// 1 for at most 64 characters of digits, '.', ':' and '#'.
int dns_server_entry_is_plain(const char *entry);
// 1 when the entry is a global server dnsmasq accepts: an IPv4 or IPv6
// address (with %scope), optional "#port", then optionally "@interface" or
// "@source-address" with an optional "#port".
int dns_server_entry_is_valid(const std::string &entry);
// 1 for "127.0.0.42" with no, an empty or port "53".
int dns_is_runtime_listener(const char *ip, const char *port);
// 1 for a text that is exactly "127.0.0.42" or "127.0.0.42#53".
int dns_is_runtime_server_text(const std::string &text);
// Replaces such a text with the fallback baseline: 1 replaced, 0 left.
int dns_replace_runtime_server(std::string &text);
// 1 when the global servers are exactly the engine listener.
int dns_dnsmasq_points_to_runtime();
