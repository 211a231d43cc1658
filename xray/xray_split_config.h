// The xray split configuration: one local SOCKS bridge per xray-routed proxy
// (127.0.0.2 at its bridge port) routed to that proxy's outbound, fragment
// wrappers and per-section chain outbounds, written as split files and proven
// by xray's own test run. Also the pieces the per-proxy fallback shares: the
// test command, the output log and the debug copies.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "engine/emit_result.h"
#include "platform/json_ptr.h"

#include <string>

inline constexpr const char *XRAY_SPLIT_DIR = "/tmp/kestrelix/xray.d";
inline constexpr const char *XRAY_BRIDGE_LISTEN = "127.0.0.2";
inline constexpr const char *XRAY_FAILED_FULL_DIR = "/tmp/kestrelix/xray_failed_full";

// 0 (also when nothing is xray-routed: the directory is emptied) or -1.
int xray_generate_split_config(const config_record *config, apply_build &build, const char *split_dir, const char *base_path);

// The one-proxy bridge configuration: the proxy's bridge inbound, its
// outbound (unmarked, with the fragment wrapper the engine options ask for)
// and the one rule, as the four split files in `dir` (made 0700 when
// missing). The fragment options are read from the options themselves, as
// no loaded configuration is at hand. 0 or -1.
int xray_write_bridge_config(const ProxyConfig *proxy, const char *dir, const char *label);

json_ptr xray_bridge_inbound_json(const char *tag, int port);
json_ptr xray_bridge_rule_json(const char *in_tag, const char *out_tag);
int xray_write_split_files(const char *dir, json_object *log, json_object *inbounds, json_object *outbounds,
                           json_object *routing);
int xray_write_base_config(const char *path);
// "xray-base.json" beside the split directory.
std::string xray_base_config_path(const char *split_dir);
// settings.timeout_xray_check, 5..120 s, else 15.
int xray_check_timeout();
// The loglevel the split configuration is written with.
const char *xray_log_level(const config_record *config);
std::string xray_describe_member(const ProxyConfig *proxy, const char *section);

void xray_add_fragment_wrapper(const config_record *config, const ProxyConfig *proxy, json_object *outbound,
                               json_object *outbounds, const char *out_tag, const char *section);
void xray_set_dialer_proxy(const char *section, const ProxyConfig *proxy, json_object *outbounds,
                           const char *chain_tag);

// Runs "<program> run -test -config <base> -confdir <dir>" within the check
// time-out; every path must be shell-safe (else -1). The exit status.
int xray_run_test(const std::string &program, const std::string &base, const std::string &dir, std::string *output);
void xray_log_test_output(const config_record *config, const apply_build &build, const char *label, const std::string &output);
// Copies the JSON files into the debug directory (0700, files 0600).
void xray_save_debug_config(const char *source_dir, const char *debug_dir, const char *title);
void xray_save_validation_output(const char *dir, const std::string &output);
// The emit decision, unless the trace is still the untouched default.
void xray_log_emit_decision(const ProxyConfig *proxy, const char *tag, const char *label, const EmitResult &result);
