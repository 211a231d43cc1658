// The proxy as engine selection sees it: an owned copy of the record with its
// canonical kind, a small protocol enumeration the route rules reason about.
#pragma once

#include "proxy/proxy_config.h"

#include <cstdint>
#include <memory>
#include <string_view>

enum : uint32_t {
  PROXY_KIND_UNKNOWN = 0,
  PROXY_KIND_VLESS = 1,
  PROXY_KIND_VMESS = 2,
  PROXY_KIND_TROJAN = 3,
  PROXY_KIND_SHADOWSOCKS = 4,
  PROXY_KIND_SOCKS = 5,
  PROXY_KIND_HTTP = 6,
  PROXY_KIND_HTTPS = 7,
  PROXY_KIND_HYSTERIA = 8,
  PROXY_KIND_HYSTERIA2 = 9,
  PROXY_KIND_TUIC = 10,
  PROXY_KIND_MIERU = 11,
  PROXY_KIND_ANYTLS = 12,
  PROXY_KIND_SNELL = 13,
  PROXY_KIND_SUDOKU = 14,
};

struct CanonicalProxy {
  uint32_t kind = PROXY_KIND_UNKNOWN;
  ProxyConfigPtr config;
};
using CanonicalProxyPtr = std::unique_ptr<CanonicalProxy>;

uint32_t proxy_canonical_kind_of(proxy_type_t type);
// "unknown", "vless", ... "sudoku" for kinds 0..14.
const char *proxy_canonical_kind_name(uint32_t kind);

// Takes ownership of the record.
CanonicalProxyPtr proxy_canonical_wrap(ProxyConfigPtr record);
// Deep copy; the caller keeps its record.
CanonicalProxyPtr proxy_canonical_from_copy(const ProxyConfig *record);
// One link of the schemes engine selection handles (not ss://, naive, snell
// or sudoku); none for any other text or a parse failure.
CanonicalProxyPtr proxy_canonical_parse_link(std::string_view link);
void proxy_canonical_free(CanonicalProxy *proxy);
void proxy_canonical_release(CanonicalProxyPtr *proxy);
