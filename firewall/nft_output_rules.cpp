// The router's own traffic: the engine's and helpers' connections stay
// untouched, BitTorrent flows are learned, FakeIP ranges are marked.
#include "firewall/nft_output_rules.h"

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "firewall/disable_fakeip_sets.h"
#include "firewall/geoip_sets.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_rule_values.h"
#include "firewall/nft_sets.h"

namespace {
constexpr const char *kModule = "config_nftables";
const char *const T = NFT_TABLE;
}  // namespace

namespace {

// The router's own traffic that never goes through a proxy: the engine's and helpers' marks, DNS, IPsec and
// the proxy endpoints themselves.
void add_output_returns(nft_batch *b, const config_record *c, const apply_build &build, bool has_desync, uint32_t desync) {
  bool v6 = build.global.ipv6_effective;
  if (has_desync) nft_batch_add(b, "add rule inet %s mangle_output meta mark 0x%x counter return", T, desync);
  nft_batch_add(b, "add rule inet %s mangle_output meta mark 0x%x counter return", T, c->direct_mark);
  nft_batch_add(b, "add rule inet %s mangle_output meta l4proto { tcp, udp } th dport 53 counter return", T);
  if (c->exclude_ipsec) {
    nft_batch_add(b, "add rule inet %s mangle_output ip daddr != 198.18.0.0/15 udp dport { 500, 4500 } counter return", T);
    if (v6) nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr != 2001:2::/48 udp dport { 500, 4500 } counter return", T);
  }
  nft_batch_add(b, "add rule inet %s mangle_output ip daddr @%s counter return", T, "kx_unmarked_proxy_endpoints4");
  if (v6) nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr @%s counter return", T, "kx_unmarked_proxy_endpoints6");
}

// Global exclusions in mode 2 are marked for the engine rather than returned.
void add_global_exclude_marks(nft_batch *b, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
  bool ct = !c->disable_output_conntrack_rules;
  for (int fam = 4; fam <= (v6 ? 6 : 4); fam += 2) {
    const char *ip = fam == 4 ? "ip" : "ip6";
    const char *set = fam == 4 ? "global_exclude_ip" : "global_exclude_ip6";
    if (ct)
      nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ct state new %s daddr @%s ct mark set ct mark or 0x%x counter",
                    T, ip, set, c->ctmark_dns);
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces %s daddr @%s meta l4proto %s meta mark set 0x%x counter",
                    T, ip, set, p, c->tproxy_mark);
  }
}

// Destinations the router's proxied traffic leaves alone: local subnets, GeoIP and global exclusions,
// WireGuard endpoints.
void add_router_traffic_exclusions(nft_batch *b, const config_record *c, const apply_build &build, const geoip_set_plan *geoip) {
  bool v6 = build.global.ipv6_effective;
  if (c->exclude_local_subnets) nft_batch_add(b, "add rule inet %s mangle_output ip daddr @localv4 counter return", T);
  if (v6) nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr @localv6 counter return", T);
  config_nftables_geoip_return_rules(b, geoip, "mangle_output");
  int mode = nft_global_exclude_mode(c);
  if (mode == 1) {
    nft_batch_add(b, "add rule inet %s mangle_output ip daddr @%s counter return", T, "global_exclude_ip");
    if (v6) nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr @%s counter return", T, "global_exclude_ip6");
  } else if (mode == 2) {
    add_global_exclude_marks(b, c, build);
  }
  nft_batch_add(b, "add rule inet %s mangle_output ip daddr @%s counter return", T, "kx_wg_endpoints4");
  if (v6) nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr @%s counter return", T, "kx_wg_endpoints6");
}

// Helper endpoints reached with the desync mark.
void add_helper_endpoint_marks(nft_batch *b, const apply_build &build, uint32_t desync) {
  bool v6 = build.global.ipv6_effective;
  for (const char *set : {"kx_tt_endpoints4", "kx_naive_endpoints4"})
    nft_batch_add(b, "add rule inet %s mangle_output ip daddr @%s meta mark set meta mark or 0x%x counter return", T, set, desync);
  if (v6)
    for (const char *set : {"kx_tt_endpoints6", "kx_naive_endpoints6"})
      nft_batch_add(b, "add rule inet %s mangle_output ip6 daddr @%s meta mark set meta mark or 0x%x counter return", T, set, desync);
}

void add_bittorrent_learning(nft_batch *b, const config_record *c, const apply_build &build) {
  bool v6 = build.global.ipv6_effective;
  for (const char *p : {"tcp", "udp"})
    nft_batch_add(b, "add rule inet %s mangle_output meta mark 0x%x update @bt_bypass { ip daddr . %s dport } counter", T, c->bt_mark, p);
  if (v6)
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle_output meta mark 0x%x update @bt_bypass6 { ip6 daddr . %s dport } counter", T, c->bt_mark,
                    p);
  nft_batch_add(b, "add rule inet %s mangle_output meta mark 0x%x counter return", T, c->bt_mark);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Added BitTorrent bypass rules to mangle_output");
}

// FakeIP ranges are marked when a section uses FakeIP; true when one does.
bool add_fakeip_marks(nft_batch *b, const config_record *c, const apply_build &build, json_object *wan) {
  bool v6 = build.global.ipv6_effective;
  bool ct = !c->disable_output_conntrack_rules;
  bool fakeip = false;
  for (const section_build &sb : build.sections)
    if (sb.enabled && !sb.disable_fakeip) fakeip = true;
  if (fakeip) {
    if (!wan) {
      json_ptr found;
      if (nft_wan_interfaces_from_default_routes(found) > 0)
        for (size_t i = 0; i < json_object_array_length(found.get()); i++)
          nft_add_interface_element(b, "wan_interfaces", json_object_get_string(json_object_array_get_idx(found.get(), i)));
    }
    if (ct)
      nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ct state new ip daddr 198.18.0.0/15 ct mark set ct mark or 0x%x counter",
                    T, c->ctmark_dns);
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ip daddr 198.18.0.0/15 meta l4proto %s meta mark set 0x%x counter",
                    T, p, c->tproxy_mark);
    if (v6) {
      if (ct)
        nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ct state new ip6 daddr 2001:2::/48 ct mark set ct mark or 0x%x counter",
                      T, c->ctmark_dns);
      for (const char *p : {"tcp", "udp"})
        nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ip6 daddr 2001:2::/48 meta l4proto %s meta mark set 0x%x counter",
                      T, p, c->tproxy_mark);
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "FakeIP marking enabled (has sections with disable_fakeip=0)");
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "FakeIP marking disabled (no sections with disable_fakeip=0)");
  }
  return fakeip;
}

// The user subnets of a section are marked for its own TPROXY mark.
void add_section_subnet_marks(nft_batch *b, const config_record *c, const section_record *s, const section_build &build) {
  uint32_t m = section_tproxy_mark(c, s, build);
  bool udp = section_supports_udp(s, build);
  bool s6 = section_ipv6_enabled(c, s);
  auto pair = [&](const std::string &name) {
    for (int fam = 4; fam <= (s6 ? 6 : 4); fam += 2)
      for (const char *p : {"tcp", "udp"}) {
        if (p[0] == 'u' && !udp) continue;
        nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces %s daddr @%s%s meta l4proto %s meta mark set 0x%x counter return",
                      T, fam == 4 ? "ip" : "ip6", name.c_str(), fam == 4 ? "" : "6", p, m);
      }
  };
  if (!s->user_subnets.empty())
    pair(nft_section_set_name("usr_%s_subnets", s->uci_name.c_str()));
  if (s->user_subnets_text && !s->user_subnets_text->empty())
    pair(nft_section_set_name("usr_%s_subnets_txt", s->uci_name.c_str()));
}

// The router's own traffic proxied: the common set, the disable_fakeip sets, the sections' subnets and a
// catch-all section without FakeIP.
void add_router_traffic_marks(nft_batch *b, const config_record *c, const apply_build &build, bool fakeip) {
  if (fakeip)
    for (const char *p : {"tcp", "udp"})
      nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces ip daddr @common meta l4proto %s meta mark set 0x%x counter", T,
                    p, c->tproxy_mark);
  if (disable_fakeip_any_section(build)) {
    disable_fakeip_setup_nft_sets(c, build, b, true);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Router traffic: added dns_*/rs_* sets for disable_fakeip sections");
  }
  for (auto [s, sb] : sections_with_builds(*c, build)) {
    if (!sb.enabled || s->connection_type == SECTION_TYPE_BLOCK || s->dscp_enabled) continue;
    add_section_subnet_marks(b, c, s, sb);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Router traffic proxying enabled via WAN interfaces");
  const section_record *ca = config_find_catch_all_section(c, build);
  if (ca && apply_build_section(build, *c, ca)->disable_fakeip) {
    const char *x = config_ipv6_selective_only(c, build) && !section_ipv6_enabled(c, ca) ? "meta nfproto ipv4 " : "";
    nft_batch_add(b, "add rule inet %s mangle_output oifname @wan_interfaces %smeta l4proto { tcp, udp } meta mark set 0x%x counter", T, x,
                  c->tproxy_mark);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Router traffic: catch-all '%s' has disable_fakeip - marking ALL OUTPUT", ca->uci_name.c_str());
  }
}

}  // namespace

void nft_config_output_rules(nft_batch *b, const config_record *c, const apply_build &build, json_object *wan, bool, const geoip_set_plan *geoip) {
  uint32_t desync = 0;
  bool has_desync = nft_desync_mark(c, &desync);
  add_output_returns(b, c, build, has_desync, desync);
  if (c->proxy_router_traffic) add_router_traffic_exclusions(b, c, build, geoip);
  if (has_desync) add_helper_endpoint_marks(b, build, desync);
  if (c->exclude_bittorrent) add_bittorrent_learning(b, c, build);
  bool fakeip = add_fakeip_marks(b, c, build, wan);
  if (c->proxy_router_traffic) add_router_traffic_marks(b, c, build, fakeip);
}
