// What route selection works on and produces: the transport requirements of
// a proxy and the selection of its engine with the reasons.
#pragma once

#include "engine/decision_trace.h"

#include <cstdint>

enum : uint32_t { XHTTP_PROFILE_NONE = 0, XHTTP_PROFILE_BASIC = 1, XHTTP_PROFILE_WITH_EXTRA = 2, XHTTP_PROFILE_WITH_DOWNLOAD = 3 };

struct RouteRequirements {
  uint8_t requires_native_xhttp = 0;
  uint8_t requires_native_mkcp = 0;
  uint32_t xhttp_profile = XHTTP_PROFILE_NONE;
  uint8_t xhttp_has_extra = 0;
  uint8_t xhttp_has_download = 0;
  uint8_t transport_semantics_locked = 0;
};

constexpr uint64_t ROUTE_MAX_CANDIDATES = 4;

struct RouteSelection {
  uint32_t candidates[ROUTE_MAX_CANDIDATES] = {};
  uint64_t candidate_count = 0;
  uint32_t builtin_route = ROUTE_REJECT;
  uint32_t final_route = ROUTE_REJECT;
  uint32_t reason = REASON_UNSUPPORTED_PROTOCOL;
  const char *rule = "unsupported_protocol";
  uint8_t xray_path_allowed = 0;
  uint32_t xray_path_reason = REASON_UNSUPPORTED_PROTOCOL;
  const char *xray_path_rule = "unsupported_protocol";
  int32_t soft_route_rule = -1;
};

inline void route_selection_add_candidate(RouteSelection *s, uint32_t route) {
  if (s->candidate_count < ROUTE_MAX_CANDIDATES) s->candidates[s->candidate_count++] = route;
}
