// The deprecation notes a 1.12-1.14 build knows and the WARN/ERROR/FATAL
// decision for each use.
#include "deprecations.h"

#include <cstdlib>
#include <set>

#include "build_info.h"

namespace {

struct note {
  const char *name;  // environment suffix
  const char *description;
  int deprecated;  // minor versions
  int removal;
  const char *anchor;  // migration page anchor
};

const note kNotes[] = {
    {"LEGACY_INBOUND_FIELDS", "legacy inbound fields", 11, 13, "migrate-legacy-inbound-fields-to-rule-actions"},
    {"SPECIAL_OUTBOUNDS", "legacy special outbounds", 11, 13, "migrate-legacy-special-outbounds-to-rule-actions"},
    {"WIREGUARD_OUTBOUND", "WireGuard outbound", 11, 13, "migrate-wireguard-outbound-to-endpoint"},
    {"LEGACY_DNS_SERVERS", "legacy DNS servers", 12, 14, "migrate-to-new-dns-server-formats"},
    {"LEGACY_DNS_FAKEIP_OPTIONS", "legacy DNS fakeip options", 12, 14, "migrate-to-new-dns-server-formats"},
    {"OUTBOUND_DNS_RULE_ITEM", "outbound DNS rule item", 12, 14,
     "migrate-outbound-dns-rule-items-to-domain-resolver"},
    {"MISSING_DOMAIN_RESOLVER", "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", 12,
     14, "migrate-outbound-dns-rule-items-to-domain-resolver"},
    {"LEGACY_DOMAIN_STRATEGY_OPTIONS", "legacy domain strategy options", 12, 14, "migrate-domain-strategy-options"},
    {"INDEPENDENT_DNS_CACHE", "`independent_cache` DNS option", 14, 16, "migrate-independent-dns-cache"},
    {"STORE_RDRC", "`store_rdrc` cache file option", 14, 16, "migrate-store-rdrc"},
    {"LEGACY_RULE_SET_DOWNLOAD_DETOUR", "`download_detour` in rule-set", 14, 16, "migrate-to-http-clients"},
    {"IMPLICIT_DEFAULT_HTTP_CLIENT", "implicit default HTTP client", 14, 16, "migrate-to-http-clients"},
    {"LEGACY_DNS_ADDRESS_FILTER", "legacy address filter DNS rule items", 14, 16, "migrate-address-filter-fields"},
    {"LEGACY_DNS_RULE_STRATEGY", "`strategy` in DNS rule action", 14, 16, "migrate-dns-rule-action-strategy"},
    {"INLINE_ACME_OPTIONS", "inline ACME options in TLS", 14, 16, "migrate-inline-acme-to-certificate-provider"},
    {"HYSTERIA_QUIC_OPTIONS", "legacy Hysteria QUIC options", 14, 16, "migrate-hysteria-quic-options"},
};

}  // namespace

std::string deprecation_report(const std::string &name) {
  static std::set<std::string> told;
  const note *n = nullptr;
  for (const auto &candidate : kNotes)
    if (name == candidate.name) n = &candidate;
  int minor = build().minor;
  if (!n || minor < n->deprecated || !told.insert(name).second) return {};
  std::string text = std::string(n->description) + " is deprecated in sing-box 1." + std::to_string(n->deprecated) +
                     ".0 and will be removed in sing-box 1." + std::to_string(n->removal) +
                     ".0, checkout documentation for migration: https://sing-box.sagernet.org/migration/#" +
                     n->anchor;
  std::string env = std::string("ENABLE_DEPRECATED_") + n->name;
  const char *enabled = getenv(env.c_str());
  if (n->removal >= minor + 2 || (enabled && std::string(enabled) == "true")) {
    log_line("WARN", text);
    return {};
  }
  log_line("ERROR", text);
  return "to continuing using this feature, set environment variable " + env + "=true";
}
