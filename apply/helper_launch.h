// Starting and stopping the helper processes the helper plan asks for:
// each is spawned detached, tracked by pid under a fixed runtime-state key,
// recorded with what it was launched with, and signalled only after its
// identity was checked again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "apply/helper_plan.h"
#include "config/apply_build.h"
#include "config/config_record.h"

// What the last successful launch of a helper used; cleared by every stop.
struct helper_launch_record {
  bool valid = false;
  std::string binary;
  bool logging = false;
  bool quic_gso = false;     // xray only
  std::string log_level;     // xray, TrustTunnel
  int log_level_number = 0;  // NaiveProxy verbosity
  uint32_t fingerprint = 0;  // FPTN configuration fingerprint
};
enum helper_kind : int { HELPER_XRAY = 0, HELPER_TRUSTTUNNEL, HELPER_NAIVE, HELPER_FPTN, HELPER_KIND_COUNT };
// A copy of the record (the records are process-wide, under one mutex).
helper_launch_record helper_launch_record_get(helper_kind kind);
void helper_launch_record_set(helper_kind kind, const helper_launch_record &record);
void helper_runtime_state_clear(helper_kind kind);

// The engine options with their defaults.
std::string helper_xray_path(const config_record *config);
std::string helper_trusttunnel_path(const config_record *config);
std::string helper_naive_path(const config_record *config);
std::string helper_openflux_path(const config_record *config);
// The base name of the OpenFlux client path ("universal-bypass-tool").
std::string helper_openflux_name(const char *client_path);
// "--socks5=127.0.0.2:<port>"
std::string helper_openflux_socks_word(int port);
// "/tmp/kestrelix/trusttunnel/<section>.toml" under `dir` (live when empty).
std::string helper_trusttunnel_config_path(const char *dir, const char *section);

// While the port listens (on `address`, or any address when none), sleep
// 50 ms, up to the time-out.
void port_wait_free(const char *address, int port, int timeout_ms);

// Identity-checked stop of the process tracked under `key` (adopted by
// identity when untracked): a pid that is now another program is never
// signalled. Returns the result of deleting the key's pid record.
int helper_kill_tracked(const char *key, const char *program, const char *word);

// Stops.
void xray_stop();
void naive_stop();
void trusttunnel_stop_all();
void trusttunnel_kill_all_tracked();
void openflux_kill_all_tracked(const char *client_path);
void fptn_stop_all();
void fptn_kill_all_tracked();
void naive_runtime_cleanup();
// Returns every helper to baseline (the cold bootstrap's own helpers), under
// the config apply lock.
void helpers_stop_all();

// Launches.
int xray_launch(const config_record *config, const apply_build &build, bool wanted);          // 0 or -1
int trusttunnel_start(const config_record *config, const apply_build &build, helper_plan *plan);   // sections left unavailable
int trusttunnel_launch(const config_record *config, const apply_build &build, helper_plan *plan);  // sections left unavailable
int naive_launch(const config_record *config, const helper_plan *plan, const char *known_hash);  // 0 or -1
int openflux_launch(const config_record *config, const apply_build &build);  // sections left unavailable
void fptn_launch(const config_record *config, const apply_build &build, const helper_plan *plan);

// 1 when an OpenFlux client runs on the port (tracked or by identity).
int openflux_instance_running(const char *client_path, int port);
// 1 when an OpenFlux client of that program runs on any port of the range.
int openflux_any_instance_running(const char *client_path);
// The NaiveProxy config-hash cache (64 hexadecimal characters, or empty).
std::string naive_config_hash_cached();
void naive_config_hash_store(const std::string &hash);
void naive_config_hash_invalidate();
