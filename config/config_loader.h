// Loading of the UCI package kestrelix into the configuration record: the
// options of `engine` and `settings` with their defaults and ranges, every
// routing section through the section parser, and the checks that refuse an
// inconsistent configuration as a whole (each refusal sets the runtime marker
// config_invalid).
#pragma once

#include <cstddef>
#include <string>

#include "config/config_record.h"
#include "core/netifd_devices.h"

// A new record, or none when the configuration cannot be loaded (the reason
// is logged). Reads the calling thread's UCI context.
config_record_ptr config_load_from_uci();

// The sing-box process options of the record: the TPROXY port, the GSO
// switch, logging, the start-up time-out and the memory limits.
void config_load_singbox_runtime_options(config_record *config);

// engine.<option> when set and non-empty, else `def` (cut to 4095 bytes).
std::string config_get_engine_path(const char *option, const char *def);

// 1 when a plain DNS type ("udp", "tcp") has an IPv4[:port] server (or no
// server) and for every other type; 0 with the ERR line otherwise (`label`
// names the configuration, "DNS config" when none).
int config_check_dns_server_for_type(const char *label, const char *type, const char *server);
// An encrypted type's server text replaced by the DNS catalogue's canonical
// text of the same server.
void config_canonicalize_dns_server(const char *type, config_text &server);
// The device of a logical interface name: netifd's (see netifd_devices),
// else UCI network.<name>.device / .ifname, else the value itself; none for
// an empty or invalid name (WARN "Invalid <option> '<value>', ignoring").
config_text config_resolve_interface_device(const char *option, const char *value, netifd_devices &netifd);

// The DNS pairs in force while a temporary DNS recovery replaced the main or
// the bootstrap DNS.
struct config_dns_effective {
  std::string main_type, main_server;
  bool main_replaced = false;
  std::string bootstrap_type, bootstrap_server;
  bool bootstrap_replaced = false;
};
// Applies a temporary DNS recovery override to a record: the configured
// values are kept in configured_*, the replaced pairs take the effective
// values. Nothing happens when neither side is replaced.
void config_apply_dns_override(config_record *config, const config_dns_effective &effective);

// DNS management answers both: the DNS pairs in force (true when known) and
// an encrypted server's canonical catalogue text (1 with out of 256 bytes).
// Without them the loader keeps the configured values as they are.
using config_dns_effective_fn = bool (*)(config_dns_effective *out);
using config_dns_canonical_fn = int (*)(const char *type, const char *text, char *out);
void config_install_dns_sources(config_dns_effective_fn effective, config_dns_canonical_fn canonical);
