// The helper plan of one apply: which helper processes (xray, TrustTunnel,
// NaiveProxy, OpenFlux, FPTN) are wanted, the 127.0.0.2 ports each section
// or proxy gets from the fixed pools, whether each helper's binary and
// staged files are usable (filled by the steps of helper_prepare.h).
#pragma once

#include <cstdint>
#include <string>

#include "config/config_record.h"

// Port pools, all on 127.0.0.2 (the xray bridge pool between FPTN and
// OpenFlux belongs to the section proxy runtime: XRAY_BRIDGE_PORT_FIRST/LAST).
constexpr int HELPER_TRUSTTUNNEL_PORT_FIRST = 20100, HELPER_TRUSTTUNNEL_PORT_LAST = 20149;
constexpr int HELPER_NAIVE_PORT_FIRST = 20150, HELPER_NAIVE_PORT_LAST = 20179;
constexpr int HELPER_FPTN_PORT_FIRST = 20180, HELPER_FPTN_PORT_LAST = 20199;
constexpr int HELPER_OPENFLUX_PORT_FIRST = 20700, HELPER_OPENFLUX_PORT_LAST = 20709;
constexpr const char *HELPER_LISTEN_ADDRESS = "127.0.0.2";

// A port of the local helper pools (TrustTunnel, NaiveProxy, FPTN,
// OpenFlux): those helpers start with their sections and their own reconcile
// waits for them, so nothing else may hold a start-up on them. Not an xray
// bridge port.
bool helper_port_in_local_pool(int port);

// Live helper files.
constexpr const char *HELPER_LIVE_XRAY_DIR = "/tmp/kestrelix/xray.d";
constexpr const char *HELPER_LIVE_XRAY_BASE = "/tmp/kestrelix/xray-base.json";
constexpr const char *HELPER_LIVE_TRUSTTUNNEL_DIR = "/tmp/kestrelix/trusttunnel";
constexpr const char *HELPER_LIVE_NAIVE_DIR = "/tmp/kestrelix/naive";
constexpr const char *HELPER_LIVE_NAIVE_CONFIG = "/tmp/kestrelix/naive/config.json";
constexpr const char *HELPER_FPTN_CLIENT_PATH = "/usr/bin/fptn-client-cli";

// One per apply (or engine or subscription reload), owned by the caller and
// reused by the reconcile of the same apply. The preparation steps reset
// every field they own before filling it.
struct helper_plan {
  // Flags only the configuration apply itself sets and reads.
  bool singbox_wanted_not_running = false;
  bool startup_deferred = false;
  // Set by the caller.
  bool keep_temporary_bootstrap = false;  // else the xray step drops the temporary bootstrap runtime
  bool cold_via_section_seed = false;     // handed to the proxy parse of all sections
  // Results.
  bool helpers_verified = false;  // the reconcile completed every readiness step
  bool xray_sources_unresolved = false;
  bool bootstrap_xray_failed = false;
  bool bootstrap_needs_xray = false;
  bool xray_needed = false;  // some proxy has a ready xray bridge
  bool trusttunnel_present = false, naive_present = false, fptn_present = false;
  bool trusttunnel_active = false, openflux_active = false, naive_active = false, fptn_active = false;
  bool xray_restart = false, trusttunnel_restart = false, openflux_restart = false, naive_restart = false,
       fptn_restart = false;
  bool trusttunnel_ready = false, openflux_ready = false, naive_ready = false, fptn_client_present = false;
  uint32_t xray_next_port = 0;
  int32_t trusttunnel_next_port = 0, openflux_next_port = 0, naive_next_port = 0, fptn_next_port = 0;
  uint32_t fptn_config_hash = 0;
  // Paths into the reload stage; empty means the live location.
  std::string staged_singbox_dir;
  std::string staged_ruleset_dir;
  std::string staged_xray_dir;
  std::string staged_trusttunnel_dir;
  std::string staged_naive_config;
};

// The staged xray directory and base file of the plan (the live ones when
// the plan has no stage), and the NaiveProxy configuration path.
std::string helper_plan_xray_dir(const helper_plan *plan);
std::string helper_plan_xray_base(const helper_plan *plan);
std::string helper_plan_naive_config_path(const helper_plan *plan);

// Section predicates the helpers share.
// failover_type "proxy" or unset.
bool section_failover_type_is_proxy(const section_record *section);
// main (failover = false): enabled with proxy_config_type "fptn"; failover:
// active failover of type "proxy" (or none) with failover_proxy_type "fptn".
int section_uses_fptn(const section_record *section, const section_build &b, bool failover);
// Enabled, or one of its subscription URLs failed in this apply.
int section_counts_for_helpers(const section_record *section, const section_build &b);
// 1 when a link of the list begins with "naive+".
int links_have_naive_scheme(const config_list &links);
// The section's proxy_config_type equals `type`.
bool section_type_is(const section_record *section, const char *type);

// Helper log levels mapped from the engine's log_level.
const char *helper_log_level_xray(const char *engine_level);
const char *helper_log_level_trusttunnel(const char *engine_level);
int helper_log_level_naive(const char *engine_level);

// CRC-32 continued over the text (none counts as empty) and one zero byte.
uint32_t crc32_fold_text(uint32_t crc, const char *text);
