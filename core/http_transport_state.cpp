// The process-wide HTTP transport state (see http_transport_state.h).
#include "core/http_transport_state.h"

#include <atomic>
#include <cstring>

#include "core/bootstrap_route.h"
#include "core/thread_annotations.h"

namespace {

struct state_row {
  const char *id;
  const char *label;
};

const state_row kStates[] = {
    {"unknown", "unknown"},
    {"checking", "checking"},
    {"direct_primary", "direct (primary API)"},
    {"direct_fallback", "direct (fallback API)"},
    {"bootstrap_primary", "bootstrap (primary API)"},
    {"bootstrap_fallback", "bootstrap (fallback API)"},
    {"unavailable", "unavailable"},
};
constexpr int kStateCount = sizeof kStates / sizeof kStates[0];

// The transport the last API request took, its detail text (written with
// the state under the lock, so a reader of both sees one pair), and the
// direct Internet reachability the health worker found.
struct transport_state {
  std::atomic<int> state{HTTP_TRANSPORT_UNKNOWN};
  kx_mutex detail_lock;
  std::string detail GUARDED_BY(detail_lock);
  std::atomic<int> direct_internet{DIRECT_INTERNET_UNKNOWN};
};
transport_state g_transport;

}  // namespace

void http_transport_set_state(int state) { g_transport.state.store(state); }

int http_transport_get_state() { return g_transport.state.load(); }

void http_transport_set_state_detail(int state, const char *detail) {
  kx_lock_guard lock(g_transport.detail_lock);
  g_transport.detail = detail ? std::string(detail).substr(0, HTTP_TRANSPORT_DETAIL_MAX) : std::string();
  g_transport.state.store(state);
}

std::string http_transport_get_detail() {
  kx_lock_guard lock(g_transport.detail_lock);
  return g_transport.detail;
}

const char *http_transport_state_label(int state) {
  return state >= 1 && state < kStateCount ? kStates[state].label : "unknown";
}

const char *http_transport_state_id(int state) {
  return state >= 0 && state < kStateCount ? kStates[state].id : "unknown";
}

bool http_transport_state_from_id(const char *id, int *out_state) {
  if (!id) return false;
  for (int i = 0; i < kStateCount; ++i) {
    if (strcmp(id, kStates[i].id) == 0) {
      if (out_state) *out_state = i;
      return true;
    }
  }
  return false;
}

int http_transport_get_info(http_transport_info_t *out) {
  if (!out) return 0;
  {
    kx_lock_guard lock(g_transport.detail_lock);
    out->state = g_transport.state.load();
    out->detail = g_transport.detail;
  }
  switch (out->state) {
    case HTTP_TRANSPORT_DIRECT_PRIMARY:
    case HTTP_TRANSPORT_DIRECT_FALLBACK:
      out->usable = true;
      out->detail.clear();
      break;
    case HTTP_TRANSPORT_BOOTSTRAP_PRIMARY:
    case HTTP_TRANSPORT_BOOTSTRAP_FALLBACK: {
      std::optional<std::string> proxy = bootstrap_route_proxy_url();
      if (proxy && !proxy->empty()) out->detail = proxy->substr(0, HTTP_TRANSPORT_DETAIL_MAX);
      out->usable = !out->detail.empty();
      break;
    }
    default:
      out->usable = false;
      break;
  }
  return 0;
}

void direct_internet_set_state(int value) { g_transport.direct_internet.store(value); }

int direct_internet_get_state() { return g_transport.direct_internet.load(); }
