// The orchestrator cases a sing-box without the engine tags they need
// skips, by name and in run order: a new skip, or a case that no longer
// skips, fails the tests that compare a run against these lists.
#pragma once

#include <string>
#include <vector>

namespace orchestrator_skips {

// The engine tags of a sing-box that carries every transport the cases
// need natively: none is skipped on it.
constexpr const char kNativeTransportTags[] =
    "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,with_xhttp,with_mkcp,"
    "with_hysteria2_realm";

inline std::string needs_native(const char *label) {
  return std::string(label) + " (the installed sing-box cannot carry it natively)";
}

// The emitter section on a sing-box without native xhttp.
inline std::vector<std::string> emitter_without_xhttp() {
  return {"sing-box xhttp emit uses xhttp-specific storage (the installed sing-box has no native xhttp)",
          "orchestrator materializes native xhttp padding defaults (the installed sing-box has no native xhttp)"};
}

// The soft matrix section's hysteria2 realm cases, on a sing-box without
// the realm (however it stands on xhttp and mKCP).
inline std::vector<std::string> soft_matrix_without_realm() {
  return {
      needs_native("hy2 realm finalmask blocks canonical route before soft drop"),
      needs_native("hy2 realm soft drop clears standalone finalmask surface before routing"),
      needs_native("hy2 realm emits sing-box after fm soft drop"),
  };
}

// The soft matrix section on a sing-box without xhttp, mKCP and the realm.
inline std::vector<std::string> soft_matrix_without_tags() {
  std::vector<std::string> skips = {
      needs_native("soft decision drop_block transport.kcp strips full kcp surface"),
      needs_native("soft decision drop_block transport.kcp.buffers strips only kcp buffer fields"),
      needs_native("soft decision drop_field transport.kcp.congestion strips only targeted kcp field"),
      needs_native("sing-box emit preserves explicit zero kcp capacity"),
      needs_native("soft decision drop_block transport.xhttp resets xhttp to native baseline"),
      needs_native("soft decision drop_field transport.xhttp.extra keeps native baseline"),
      needs_native("soft decision drop_block transport.xhttp.download preserves native xhttp surface"),
      needs_native("soft decision drop_field transport.xhttp.mode suppresses singbox auto mode re-emit"),
      needs_native("soft decision drop_block transport.xhttp.parameters suppresses singbox auto mode re-emit"),
      needs_native("soft decision drop_field transport.xhttp.padding.no_grpc_header strips only targeted xhttp padding field"),
      needs_native("soft decision drop_field transport.xhttp.xmux.max_connections strips only targeted nested xhttp xmux field"),
      needs_native("soft decision drop_field transport.xhttp.download.wrapper.sockopt strips only targeted xhttp download wrapper field"),
      needs_native("soft decision drop_field transport.xhttp.download.xhttp.padding.no_grpc_header strips only targeted nested download xhttp field"),
      needs_native("force_singbox drops unsupported xhttp extra and keeps sing-box route"),
      needs_native("sing-box builder drops only xray-only xhttp wrapper fields under force_singbox"),
      needs_native("kcp finalmask prefers xray canonical route"),
  };
  for (std::string &realm : soft_matrix_without_realm()) skips.push_back(std::move(realm));
  return skips;
}

// The hardening section on a sing-box without mKCP.
inline std::vector<std::string> hardening_without_tags() {
  return {
      needs_native("invalid mkcp congestion is rejected before downstream emit"),
      needs_native("force_singbox drops kcp finalmask and keeps sing-box route"),
      needs_native("sing-box builder drops kcp finalmask under force_singbox"),
  };
}

// The whole group on a sing-box without any engine tag.
inline std::vector<std::string> group_without_tags() {
  std::vector<std::string> skips = emitter_without_xhttp();
  for (auto part : {soft_matrix_without_tags(), hardening_without_tags()})
    skips.insert(skips.end(), part.begin(), part.end());
  return skips;
}

}  // namespace orchestrator_skips
