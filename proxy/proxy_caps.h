// The capability model: what an engine can carry (its capability set) and,
// for one proxy and one engine, the verdict on each optional feature of the
// proxy: emit it, drop it, reject the proxy for that engine, or require a
// default value.
#pragma once

#include "proxy/proxy_config.h"

#include <cstdint>

enum : uint32_t { ENGINE_CAPS_SINGBOX = 1, ENGINE_CAPS_XRAY = 2 };

struct EngineCapabilitySet {
  uint32_t engine = 0;
  uint8_t native_xhttp = 0;
  uint8_t native_mkcp = 0;
  uint8_t native_tuic = 0;
  uint8_t native_mieru = 0;
  uint8_t mieru_traffic_pattern = 0;
  uint8_t native_snell = 0;
  uint8_t native_sudoku = 0;
  uint8_t xhttp_extra_supported = 0;
  uint8_t xray_xhttp_extras = 0;
  // Members an upstream sing-box does not decode; only builds with extra
  // tags accept them.
  uint8_t native_hysteria2_realm = 0;
  uint8_t native_vless_encryption = 0;
  uint8_t hysteria2_chrome_parrot = 0;  // hysteria2 "disable_chrome_parrot"
};

// xray's set is static: every native flag off, xhttp extras on.
void proxy_caps_init_xray(EngineCapabilitySet *caps);

// Verdicts of a feature check. 4 and 5 behave exactly like 3; they are kept
// apart only because callers may log them differently.
enum : uint32_t {
  CAPS_VERDICT_EMIT = 0,
  CAPS_VERDICT_DROP = 1,
  CAPS_VERDICT_DROP_REPORT = 2,
  CAPS_VERDICT_REJECT = 3,
  CAPS_VERDICT_REJECT_STATE = 4,
  CAPS_VERDICT_REJECT_OTHER = 5,
  CAPS_VERDICT_REQUIRE_DEFAULT = 6,
  CAPS_VERDICT_UNMAPPED = 7,
};

// Features, in check-table order.
enum : uint32_t {
  CAPS_FEATURE_UTLS = 0,
  CAPS_FEATURE_FINGERPRINT = 1,
  CAPS_FEATURE_INSECURE = 2,
  CAPS_FEATURE_ECH = 3,
  CAPS_FEATURE_ECH_QUERY_SERVER_NAME = 4,
  CAPS_FEATURE_REALITY_SPIDER_X = 5,
  CAPS_FEATURE_REALITY_PQV = 6,
  CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256 = 7,
  CAPS_FEATURE_PINNED_PEER_CERT_SHA256 = 8,
  CAPS_FEATURE_PACKET_ENCODING = 9,
  CAPS_FEATURE_TCP_FAST_OPEN = 10,
  CAPS_FEATURE_HY2_FINALMASK = 11,
  CAPS_FEATURE_KCP_FINALMASK = 12,
  CAPS_FEATURE_RAW_TCP_HEADER = 13,
  CAPS_FEATURE_UTLS_FORCE_ALPN = 14,
  CAPS_FEATURE_XHTTP_CORE = 15,
  CAPS_FEATURE_XHTTP_EXTRA = 16,
  CAPS_FEATURE_HTTP = 17,
  CAPS_FEATURE_H2 = 18,
  CAPS_FEATURE_HTTPUPGRADE = 19,
  CAPS_FEATURE_WS_CORE = 20,
  CAPS_FEATURE_WS_EARLY_DATA = 21,
  CAPS_FEATURE_WS_XRAY_EXTRA = 22,
  CAPS_FEATURE_KCP_CORE = 23,
  CAPS_FEATURE_GRPC_CORE = 24,
  CAPS_FEATURE_GRPC_EXTENDED = 25,
  CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL = 26,
  CAPS_FEATURE_COUNT = 27,
};

struct CapsCheckResult {
  uint32_t verdict = CAPS_VERDICT_EMIT;
  uint32_t reason_index = 0;  // capability reason 1..29, 0 for none
  const char *hint = nullptr;  // the default to use for "require a default"
};

// One feature of one proxy for one engine (xray true: xray, else sing-box).
// A missing capability set counts as "supported" where that matters. An
// unknown feature gives {7, 29, none}.
CapsCheckResult proxy_caps_check_feature(uint32_t feature, const ProxyConfig *proxy, bool xray,
                                         const EngineCapabilitySet *caps);

// Capability reason index 1..29 to the orchestrator's reason code; 0 outside.
uint32_t proxy_caps_reason_code(uint32_t reason_index);

// Report names: "utls" .. "vmess_no_termination_signal" for the features,
// "emit" .. "unsupported" for the verdicts; "unknown" outside either range.
const char *proxy_caps_feature_name(uint32_t feature);
const char *proxy_caps_verdict_name(uint32_t verdict);
