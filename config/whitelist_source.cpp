// The scheme table of whitelist sources. A plain "http://" source is a
// subscription URL: a proxy of that scheme would be indistinguishable from
// one, and the local Opera proxy (an HTTP proxy) has its own flag.
#include "config/whitelist_source.h"

namespace {

struct scheme_row {
  const char *scheme;
  int kind;
};

constexpr scheme_row kSchemes[] = {
    {"vless://", WHITELIST_SOURCE_LINK},
    {"vmess://", WHITELIST_SOURCE_LINK},
    {"trojan://", WHITELIST_SOURCE_LINK},
    {"ss://", WHITELIST_SOURCE_LINK},
    {"socks://", WHITELIST_SOURCE_LINK},
    {"socks4://", WHITELIST_SOURCE_LINK},
    {"socks4a://", WHITELIST_SOURCE_LINK},
    {"socks5://", WHITELIST_SOURCE_LINK},
    {"hysteria://", WHITELIST_SOURCE_LINK},
    {"hysteria2://", WHITELIST_SOURCE_LINK},
    {"hy2://", WHITELIST_SOURCE_LINK},
    {"hysteria2+realm://", WHITELIST_SOURCE_LINK},
    {"hysteria2+realm+http://", WHITELIST_SOURCE_LINK},
    {"tuic://", WHITELIST_SOURCE_LINK},
    {"anytls://", WHITELIST_SOURCE_LINK},
    {"http://", WHITELIST_SOURCE_SUBSCRIPTION},
    {"https://", WHITELIST_SOURCE_SUBSCRIPTION},
    {"happ://", WHITELIST_SOURCE_SUBSCRIPTION},
    {"v2raytun://", WHITELIST_SOURCE_SUBSCRIPTION},
    {"incy://", WHITELIST_SOURCE_SUBSCRIPTION},
};

}  // namespace

int whitelist_source_kind(std::string_view source) {
  for (const scheme_row &row : kSchemes)
    if (source.starts_with(row.scheme)) return row.kind;
  return WHITELIST_SOURCE_UNSUPPORTED;
}

std::string whitelist_source_scheme(std::string_view source) {
  size_t at = source.find("://");
  if (at == std::string_view::npos || at > 32) return "(none)";
  return std::string(source.substr(0, at + 3));
}
