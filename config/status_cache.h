// The status document: what the last apply actually built, per routing
// section (applied settings, outbound tags and probe targets, degraded and
// runtime-disabled states, failover and URL-test runtime data) plus one
// "_globals" object. The sing-box build writes it in memory and saves it as
// one compact JSON file (0644, atomic rename); everything else reads the
// file. The in-memory document and its path are process-wide and unguarded:
// only the configuration build and the subscription reload touch them, both
// under the config apply lock. No credential ever enters the document.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/thread_annotations.h"
#include "platform/json_ptr.h"

// The live status document is written by the apply (its build, publish and
// removal) and by the Premium refresh (an interface's new expiry, a read,
// change and write of the file); each holds this lock while it writes,
// replaces or removes the file, so neither loses the other's document.
kx_mutex &status_document_lock();

// The effective file: the redirected path, else /tmp/kestrelix/status.json
// (under the environment's root).
std::string status_cache_path();
// The live document's file whatever the redirection (which belongs to the
// apply's thread): /tmp/kestrelix/status.json under the environment's root.
std::string status_live_document_path();
// Redirects the document to another file (the reload stage's), or back with
// none or "". A change of the effective path drops an unsaved document (and
// clears the lists loader's registries).
void status_cache_set_path(const char *path);

// Drops the current document and starts an empty one (the lists loader's
// registries are cleared with it).
void status_cache_reset();
// What a status file holds: a document (a JSON object), nothing yet (no
// file), or something unreadable (ERR logged): empty, cut short, broken,
// not an object, too large for the memory. What an unreadable document
// records is unknown: it is never taken for an empty one.
enum class status_doc_read { loaded, absent, unreadable };
status_doc_read status_document_read(const std::string &path, json_ptr &out);
// Without a document in memory: reads the file (status_document_read). A
// missing file starts an empty document; one that cannot be read leaves
// none, so nothing is saved over it. A document taken from the file clears
// the lists loader's registries. True when a document is held.
bool status_cache_load();
// Writes the document and drops it (also on failure, which keeps the old
// file); either way the lists loader's and the lists download's per-section
// registries are cleared. Nothing without a document. 0, or -1 when the
// file was not written.
int status_cache_save();
// The in-memory document (borrowed), none when no document is held.
json_object *status_cache_document();
// The section's object, created on first use; none without a document or
// with an empty name.
json_object *status_cache_section(const char *name);

// What the document needs from the layers above config; the daemon installs
// the answers. Without a hook its keys are left out.
struct status_bootstrap_snapshot {
  int mode = 0;  // 1 via a section, 2 whitelist
  std::string proxy_url;
  std::string selected_section;
  std::shared_ptr<const standalone_section> section;  // the runtime's section, may be none
};
struct status_cache_hooks {
  // 1 when the installed FPTN client serves its status API for the secret.
  int (*fptn_status_api_enabled)(const char *secret) = nullptr;
  // The status port of the FPTN instance on a helper port, 0 without one.
  int (*fptn_status_port)(int helper_port) = nullptr;
  // 1 with the expiry (epoch seconds) when the interface's Premium state holds one.
  int (*premium_expiry)(const char *iface, int64_t *expire_at) = nullptr;
  // true with the snapshot while a bootstrap runtime is active.
  bool (*bootstrap_snapshot)(status_bootstrap_snapshot *out) = nullptr;
  // The transport of the OpenFlux profile the apply built; "" for none.
  std::string (*openflux_profile_transport)(const openflux_profile *profile) = nullptr;
  // The per-section list registries the document publishes (total_lists,
  // missing_lists) and the download registry beside them: what they held
  // belongs to the document once it is started, replaced or written, so
  // the next figures start from empty ones.
  void (*clear_list_loader_stats)() = nullptr;
  void (*clear_list_download_stats)() = nullptr;
};
void status_cache_install_hooks(const status_cache_hooks &hooks);

// The "bootstrap" entry from the active bootstrap runtime; nothing without
// one (or without a document).
void status_cache_record_bootstrap();

// Writers (no-ops without a document or with an empty section name).
// uci_hash: the section's settings CRC (kx_uci_settings_crc).
void status_cache_record_applied_section(const section_record *section, const section_build &b,
                                         const config_record *config, uint32_t uci_hash);
void status_cache_set_runtime_flags(const section_record *section, const section_build &b);
void status_cache_set_applied_enabled(const char *name, bool enabled);
// `tags` is borrowed; primary and wrapper may be none.
void status_cache_set_outbound_tags(const char *name, json_object *tags, const char *primary, const char *wrapper);
void status_cache_add_outbound_probe_target(const char *name, const char *tag, const char *server, int port,
                                            const char *protocol, int socktype);
void status_cache_add_probe_target(const char *name, const char *tag, const ProxyConfig *proxy);
// The remote endpoint of a TrustTunnel section (its first address) as the
// probe target of the helper outbound `tag`: the outbound itself only
// reaches the local helper.
void status_cache_add_trusttunnel_probe_target(const section_record *section, const char *tag);
void status_cache_set_display_meta(const char *name, const char *tag, const ProxyConfig *proxy, bool via_xray_bridge);
// The section's per-outbound maps (probe targets, display meta), complete
// once its build is done, kept as their text from then on: a json-c object
// costs ~800 bytes however few members it has, and a large router has
// thousands of these entries. A later write to a map opens it again.
void status_cache_seal_section_outbounds(const char *name);
void status_cache_set_vpn_interfaces(const char *name, json_object *by_tag);
void status_cache_set_urltest_names(const char *name, json_object *names);
void status_cache_set_array(const char *name, const char *key, json_object *array);
void status_cache_set_skipped(const char *name, int candidates, int built, bool has_urltest);
void status_cache_set_urltest_fallback(const char *name, const char *selector_tag, const char *check_url,
                                       int probe_timeout);
// The lists loader's per-section figures: its missing lists (borrowed, may
// be none) and its number of lists.
void status_cache_set_list_counts(const char *name, json_object *missing_lists, int total_lists);
// Adds each list name of the array (borrowed) to the section's
// "missing_lists" that is not there yet.
void status_cache_add_missing_lists(const char *name, json_object *missing_lists);
void status_cache_set_degraded(const char *name, const char *reason);
void status_cache_set_blocked_count(const char *name, int count);
void status_cache_set_chain_state(const char *name, int state, const char *cause);
void status_cache_clear_section_outbounds(const char *name);
void status_cache_record_catch_all(const char *name, const section_record *section, const section_build &b,
                                   bool has_exclusions);

// Which helper programs the configuration needs beyond what this layer can
// tell from the records: a proxy whose xray bridge is ready.
using status_xray_ready_fn = bool (*)(const ProxyConfig *proxy);
void status_cache_record_globals(const config_record *config, const apply_build &build, status_xray_ready_fn xray_ready);
// A failed terminal catch-all: the section's entry says so at once and the
// file is rewritten. The reason is the degraded text to show.
void status_cache_record_section_failure(const config_record *config, apply_build &build, const section_record *section,
                                         section_build &b,
                                         const char *chain_cause, const char *reason,
                                         status_xray_ready_fn xray_ready);

// Readers of a parsed document (never the in-memory one).
json_object *status_doc_section(json_object *doc, const char *section);
const char *status_doc_get_string(json_object *doc, const char *section, const char *key);
const char *status_section_first_outbound_tag(json_object *doc, const char *section);
int status_cache_array_is_single(json_object *doc, const char *section, const char *key, const char *value);
int status_cache_bool_equals(json_object *doc, const char *section, const char *key, bool value);
// The local Opera proxy endpoint (127.0.0.1:18080) named in the text.
int status_is_opera_proxy_url(const char *text);

// The URL the failover monitor probes: the section's own, else the engine's
// testing URL, else the built-in probe; at most 511 characters.
std::string status_failover_check_url(const section_record *section, const config_record *config);
// The proxy's name, else its server; "" when neither.
std::string proxy_display_label(const ProxyConfig *proxy);
// The transport the proxy runs over for the status view; "" when none.
std::string proxy_transport_name(const ProxyConfig *proxy);
