// DNS server settings shared by the loader, the generator, DNS management and
// health: transport types and defaults, IPv4 server specs, host lists, the
// recovery switches and the bootstrap server in force; and how any part of
// the daemon reports that name resolution is failing (the process-wide
// system-DNS-broken flag and the recovery requests kept in the runtime state).
#pragma once

#include <cstddef>

constexpr size_t DNS_TYPE_SIZE = 16;        // a DNS type text with its NUL
constexpr size_t DNS_SERVER_IP_SIZE = 16;   // a dotted IPv4 address with its NUL
constexpr int DNS_DEFAULT_PORT = 53;
constexpr const char *DNS_DEFAULT_PLAIN_SERVER = "8.8.8.8";
// Speaks DoH, DoT, DoQ and HTTP/3 on the same name.
constexpr const char *DNS_DEFAULT_ENCRYPTED_SERVER = "dns.adguard-dns.com";
constexpr const char *DNS_DEFAULT_BOOTSTRAP_SERVER = "77.88.8.8";

// "udp", "tcp" (plain); "doh", "dot", "doq", "h3" (encrypted). NULL is none.
bool dns_type_is_plain(const char *type);
bool dns_type_is_encrypted(const char *type);
bool dns_type_is_valid(const char *type);

// "8.8.8.8" for plain types, the public encrypted resolver's host for the rest.
const char *dns_default_server(const char *type);

// True when the detour tag for the type's kind (the encrypted tag for
// encrypted types, the plain tag otherwise) is set and not "direct-out".
bool dns_detour_needed(const char *type, const char *plain_detour_tag, const char *encrypted_detour_tag);

// "https" -> "doh", "tls" -> "dot", "quic" -> "doq"; "h3", "tcp", "udp" as
// they are; anything else (and NULL) -> NULL.
const char *dns_type_from_transport(const char *word);

// Non-empty, digits only, 1..65535.
bool parse_port(const char *text, int *port);

// An IPv4 server with an optional ":port" (default 53). The address goes to
// `ip` (when given with a non-zero size; cut to size), the port to `port`.
bool dns_parse_ipv4_server(const char *text, char *ip, size_t size, int *port);

// Splits a list of host names (blanks, tabs, CR and LF; at most the first 511
// characters) into `slot_count` slots of `slot_size` bytes each (`slots` holds
// slot_count * slot_size bytes). Refused tokens are handed to `on_invalid`;
// a host already stored is skipped. The number stored; 0 for an empty text
// (the slots are then left as they are).
using dns_host_invalid_fn = void (*)(const char *token, void *user);
int split_host_list(const char *text, char *slots, size_t slot_count, size_t slot_size,
                    dns_host_invalid_fn on_invalid, void *user);

// settings.dns_recovery_enabled (default on; only "1" is on when set) and
// settings.dns_recovery_mode == "temporary".
bool dns_recovery_enabled();
bool dns_recovery_mode_is_temporary();

// kestrelix.engine.bootstrap_dns_type when it reads and is a valid DNS type,
// else "udp" (out holds 16 bytes).
void dns_bootstrap_type_configured(char *out);

// The bootstrap DNS server in force: engine.bootstrap_dns_server (default
// 77.88.8.8), replaced by the active server of a matching temporary recovery
// record (`override_active` then set); a stale record is cleared. True when
// the result is an IPv4 address with an optional port.
bool dns_effective_bootstrap_server(char *out, size_t size, bool *override_active);

// A caller saw name resolution fail (`context` like "GitHub release", or empty):
// requests a runtime DNS verification once and wakes the main loop.
void dns_report_resolution_failure(const char *context);
// The system resolver is broken: set the flag and request DNS recovery.
void system_dns_mark_broken();
// Set the flag without asking for recovery.
void system_dns_arm_protection(const char *context);
void system_dns_clear_broken();
bool system_dns_is_broken();
