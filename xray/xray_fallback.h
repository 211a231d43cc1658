// When xray refuses the whole split configuration: each xray-routed proxy and
// each xray chain artifact is tested alone, and what xray refuses loses its
// bridge (or its artifact), so the next generation leaves it out. Texts that
// already passed with the same xray program are not run again.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"

#include <string>

inline constexpr const char *XRAY_TEST_DIR = "/tmp/kestrelix/xray_test";
inline constexpr const char *XRAY_TEST_BASE = "/tmp/kestrelix/xray_test-base.json";
inline constexpr const char *XRAY_FAILED_PROXY_DIR = "/tmp/kestrelix/xray_failed_proxy";

// 0 passed, 1 xray refused it, -1 it could not be prepared. The outbound is
// copied (with the fragment wrapper the generator would add for the proxy).
int xray_test_outbound(json_object *outbound, const char *tag, const config_record *config,
                       const section_record *section, const ProxyConfig *proxy, const char *label, bool use_cache,
                       std::string *output);
// The number of proxies kept.
int xray_fallback_check_section(const section_record *section, section_build &b, const config_record *config, const apply_build &build);
// 1 kept, 0 otherwise (0 without a bridge port).
int xray_fallback_check_member(ProxyConfig *proxy, const section_record *section, const config_record *config, const apply_build &build);
// 1 passed, 0 otherwise.
int xray_test_chain_artifact(json_object *artifact, const section_record *section, const char *chain_tag,
                             const config_record *config, const apply_build &build);
