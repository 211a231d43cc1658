// TProxy inbounds and whether they carry the UDP NAT options (see
// tproxy_inbounds.h).
#include "singbox/tproxy_inbounds.h"

#include <string>

#include "config/section_utils.h"
#include "core/logger.h"
#include "engine/runtime_probes.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kDefaultNatBehavior = "endpoint_independent";

// The UDP NAT options of one set of inbounds.
struct udp_nat_options {
  const char *mapping;
  const char *filtering;
  int nat_max;  // 0: not written
};

udp_nat_options engine_options(const config_record *config) {
  return {text_set(config->udp_mapping) ? config->udp_mapping->c_str() : kDefaultNatBehavior,
          text_set(config->udp_filtering) ? config->udp_filtering->c_str() : kDefaultNatBehavior,
          static_cast<int>(config->udp_nat_max)};
}

// What a section sets itself: none (0) where it takes the engine's.
udp_nat_options own_values(const section_record *s) {
  return {text_set(s->udp_mapping) ? s->udp_mapping->c_str() : nullptr,
          text_set(s->udp_filtering) && sing_box_is_valid_nat_behavior(s->udp_filtering->c_str())
              ? s->udp_filtering->c_str()
              : nullptr,
          s->udp_nat_max_set ? s->udp_nat_max : 0};
}

udp_nat_options section_options(const section_record *s, const udp_nat_options &engine) {
  const udp_nat_options own = own_values(s);
  return {own.mapping ? own.mapping : engine.mapping, own.filtering ? own.filtering : engine.filtering,
          s->udp_nat_max_set ? own.nat_max : engine.nat_max};
}

bool has_own_inbounds(const section_record *s, const section_build &b) { return s && b.enabled && b.tproxy_port > 0; }

// Names each value of `owner` that differs from what the inbounds do
// without the options.
void warn_unwritten(const char *owner, const udp_nat_options &o) {
  constexpr const char *kWhy = "the installed sing-box does not accept UDP NAT options on TProxy inbounds";
  const struct {
    const char *option;
    const char *value;
  } behaviours[] = {{"udp_mapping", o.mapping}, {"udp_filtering", o.filtering}};
  for (const auto &b : behaviours)
    if (b.value && std::string(b.value) != kDefaultNatBehavior)
      logger_log(LOG_LEVEL_WARN, kGen, "%s: ignoring %s '%s', %s", owner, b.option, b.value, kWhy);
  if (o.nat_max > 0) logger_log(LOG_LEVEL_WARN, kGen, "%s: ignoring udp_nat_max '%d', %s", owner, o.nat_max, kWhy);
}

void warn_unwritten_values(const config_record *config, const apply_build &build) {
  warn_unwritten("Engine", engine_options(config));
  for (auto [s, b] : sections_with_builds(*config, build))
    if (has_own_inbounds(s, b)) warn_unwritten(("Section " + s->uci_name).c_str(), own_values(s));
}

// Settled at the apply's first build, so that a rebuild of the same apply
// (the per-proxy fallback) neither asks nor warns again.
bool udp_nat_options_written(const config_record *config, apply_build &build) {
  int &settled = build.global.tproxy_udp_nat_options;
  if (settled >= 0) return settled == 1;
  const bool newer = config->singbox_at_least_1_14;
  const bool accepted = newer && singbox_runtime_accepts(SINGBOX_MEMBER_TPROXY_UDP_NAT) == 1;
  settled = accepted ? 1 : 0;
  logger_log(LOG_LEVEL_INFO, kGen, "TProxy UDP NAT options %s (sing-box 1.14 or newer: %s, accepted by the binary: %s)",
             accepted ? "written" : "left out", newer ? "yes" : "no", !newer ? "not asked" : accepted ? "yes" : "no");
  if (!accepted) warn_unwritten_values(config, build);
  return accepted;
}

void add_inbound(singbox_config *doc, const std::string &tag, const char *listen, int port, bool udp,
                 const udp_nat_options &o) {
  sing_box_cm_add_tproxy_inbound_full(doc, tag.c_str(), listen, port, udp, o.mapping, o.filtering, o.nat_max);
}

}  // namespace

void singbox_add_tproxy_inbounds(singbox_config *doc, const config_record *config, apply_build &build) {
  const bool udp = udp_nat_options_written(config, build);
  const udp_nat_options engine = engine_options(config);
  const int port = static_cast<int>(config->tproxy_port);
  add_inbound(doc, "tproxy-in", "127.0.0.1", port, udp, engine);
  if (build.global.ipv6_effective) add_inbound(doc, "tproxy-in6", "::1", port, udp, engine);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!has_own_inbounds(s, sb)) continue;
    const udp_nat_options own = section_options(s, engine);
    const std::string tag = "tproxy-" + s->uci_name;
    add_inbound(doc, tag, "127.0.0.1", sb.tproxy_port, udp, own);
    logger_log(LOG_LEVEL_DEBUG, kGen, "Added per-section tproxy inbound %s port %d", tag.c_str(), sb.tproxy_port);
    if (section_ipv6_enabled(config, s)) {
      add_inbound(doc, tag + "-v6", "::1", sb.tproxy_port, udp, own);
      logger_log(LOG_LEVEL_DEBUG, kGen, "Added per-section tproxy inbound %s-v6 port %d", tag.c_str(), sb.tproxy_port);
    }
  }
}
