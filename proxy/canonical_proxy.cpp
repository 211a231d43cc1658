// Canonical proxy wrapper: kind mapping and constructors.
#include "proxy/canonical_proxy.h"

#include "proxy/link_parser.h"

#include <new>

namespace {

const char *const kKindNames[] = {"unknown", "vless",     "vmess",     "trojan", "shadowsocks",
                                  "socks",   "http",      "https",     "hysteria", "hysteria2",
                                  "tuic",    "mieru",     "anytls",    "snell",  "sudoku"};

}  // namespace

uint32_t proxy_canonical_kind_of(proxy_type_t type) {
  switch (type) {
    case PROXY_TYPE_VLESS: return PROXY_KIND_VLESS;
    case PROXY_TYPE_VMESS: return PROXY_KIND_VMESS;
    case PROXY_TYPE_TROJAN: return PROXY_KIND_TROJAN;
    case PROXY_TYPE_SHADOWSOCKS: return PROXY_KIND_SHADOWSOCKS;
    case PROXY_TYPE_SOCKS:
    case PROXY_TYPE_SOCKS4:
    case PROXY_TYPE_SOCKS4A:
    case PROXY_TYPE_SOCKS5: return PROXY_KIND_SOCKS;
    case PROXY_TYPE_HTTP: return PROXY_KIND_HTTP;
    case PROXY_TYPE_HTTPS: return PROXY_KIND_HTTPS;
    case PROXY_TYPE_HYSTERIA: return PROXY_KIND_HYSTERIA;
    case PROXY_TYPE_HYSTERIA2: return PROXY_KIND_HYSTERIA2;
    case PROXY_TYPE_TUIC: return PROXY_KIND_TUIC;
    case PROXY_TYPE_MIERU: return PROXY_KIND_MIERU;
    case PROXY_TYPE_ANYTLS: return PROXY_KIND_ANYTLS;
    case PROXY_TYPE_SNELL: return PROXY_KIND_SNELL;
    case PROXY_TYPE_SUDOKU: return PROXY_KIND_SUDOKU;
    default: return PROXY_KIND_UNKNOWN;
  }
}

const char *proxy_canonical_kind_name(uint32_t kind) {
  return kind <= PROXY_KIND_SUDOKU ? kKindNames[kind] : "unknown";
}

CanonicalProxyPtr proxy_canonical_wrap(ProxyConfigPtr record) {
  if (!record) return nullptr;
  CanonicalProxyPtr proxy(new (std::nothrow) CanonicalProxy());
  if (!proxy) return nullptr;  // the record is freed with its owner
  proxy->kind = proxy_canonical_kind_of(record->type);
  proxy->config = std::move(record);
  return proxy;
}

CanonicalProxyPtr proxy_canonical_from_copy(const ProxyConfig *record) {
  if (!record) return nullptr;
  return proxy_canonical_wrap(proxy_config_clone(record));
}

CanonicalProxyPtr proxy_canonical_parse_link(std::string_view link) {
  static const char *const kPrefixes[] = {
      "vless://",  "vmess://",  "trojan://", "hysteria2://", "hy2://",    "hysteria2+realm://",
      "hysteria2+realm+http://", "hysteria://", "socks://", "socks4://", "socks4a://", "socks5://",
      "http://",   "https://",  "tuic://",   "mieru://",     "mierus://", "anytls://",
  };
  bool known = false;
  for (const char *p : kPrefixes)
    if (link.starts_with(p)) known = true;
  if (!known) return nullptr;
  return proxy_canonical_wrap(proxy_parse_url(link));
}

void proxy_canonical_free(CanonicalProxy *proxy) { delete proxy; }

void proxy_canonical_release(CanonicalProxyPtr *proxy) {
  if (proxy) proxy->reset();
}
