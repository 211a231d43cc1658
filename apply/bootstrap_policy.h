// The bootstrap policy: which proxies may carry the daemon's own way out
// (an existing section, or the whitelist source), the whitelist plan with
// its fingerprint, and the "bootstrap-whitelist" carrier section built from
// one link, a subscription or the local Opera proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/apply_build.h"
#include "config/section_record.h"

struct config_record;

constexpr const char *BOOTSTRAP_WHITELIST_SECTION = "bootstrap-whitelist";

// With a record: its settings. Without one (no arguments): UCI with the
// same defaults.
int bootstrap_via_section_configured(const config_record *config);
std::optional<std::string> bootstrap_via_section_target(const config_record *config);
// The whitelist source when a whitelist bootstrap applies.
std::optional<std::string> bootstrap_whitelist_source(const config_record *config);
int bootstrap_whitelist_configured(const config_record *config);
int bootstrap_policy_configured(const config_record *config);
// The UCI forms.
int bootstrap_policy_configured();
int bootstrap_whitelist_configured();
// The whitelist source applies, is not the Opera default and is a subscription.
int bootstrap_whitelist_uses_subscription(const config_record *config);

// The 64-bit FNV-1a hash of carrier job keys: each item fed as its key, "=",
// its value and "|".
struct bootstrap_key_hash {
  uint64_t value = 0x14650fb0739d0383ULL;
  void feed(const char *key, const std::string &text);
};

// Every setting that shapes the whitelist carrier.
struct bootstrap_whitelist_plan {
  std::string source;
  bool is_opera = false;
  std::string fetch_transport;
  std::string dns_type = "udp";
  std::string dns_server = "77.88.8.8";
  bool dns_via_whitelist = false;
  int probe_max = 100;
  std::string dns_strategy = "ipv4_only";
  std::string include_tags, exclude_tags;
  std::string user_agent, device_model, device_os, os_version, app_version, hwid;
  bool tls_fragment = false, tls_record_fragment = false;
  std::string fragment_delay = "500ms";
  int port = 19999;
};
void bootstrap_whitelist_plan_load(bootstrap_whitelist_plan *plan, const config_record *config);
// "whitelist:%016llx" of the plan; none without a source.
std::optional<std::string> bootstrap_whitelist_fingerprint(const bootstrap_whitelist_plan &plan,
                                                           const config_record *config);

// A carrier section: "bootstrap-whitelist", enabled, proxy type, URL test
// every 3 m with tolerance 150. Owned by the shared pointer.
standalone_section_ptr bootstrap_section_template_new(const config_record *config);
// The whitelist carrier section for the plan, or none (logged). The Opera
// carrier needs no configuration (its section then keeps the desync bypass
// on, as without settings).
standalone_section_ptr bootstrap_whitelist_section_build(const config_record *config,
                                                                  const bootstrap_whitelist_plan &plan,
                                                                  const char *fetch_transport, bool network_allowed,
                                                                  bool cache_only);
// A private copy of a carrier section with what a carrier build reads: its
// names, type, outbound JSON, URL-test options, state flags and every parsed
// proxy, with its build. No section when a copy fails.
standalone_section bootstrap_section_clone(const section_record *section, const section_build &b);
// "%s__section"; empty for an empty name.
std::string section_format_tag(const char *name);

// A non-empty tag other than the whitelist carrier's selector
// ("bootstrap-whitelist__section") and its URL-test group (".._auto").
bool bootstrap_is_non_whitelist_tag(const char *tag);
// Remembers the whitelist member that carried traffic last
// (bootstrap.whitelist_preferred_member), so the next carrier tries it first.
// The carrier's own groups are never stored; a failed save is logged.
void bootstrap_whitelist_remember_member(const char *member, const char *label);
// Deletes the subscription tags stored for "bootstrap-whitelist" in the
// runtime state (logged on failure).
void bootstrap_whitelist_tags_cache_clear();
