// The process-wide HTTP transport state (see http_transport_state.h).
#include "core/http_transport_state.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/bootstrap_route.h"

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

std::atomic<int> g_state{HTTP_TRANSPORT_UNKNOWN};
std::mutex g_detail_mutex;
std::string g_detail;
std::atomic<int> g_direct_internet{DIRECT_INTERNET_UNKNOWN};

}  // namespace

void http_transport_set_state(int state) { g_state.store(state); }

int http_transport_get_state() { return g_state.load(); }

void http_transport_set_state_detail(int state, const char *detail) {
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  g_detail = detail ? std::string(detail).substr(0, HTTP_TRANSPORT_DETAIL_MAX) : std::string();
  g_state.store(state);
}

std::string http_transport_get_detail() {
  std::lock_guard<std::mutex> lock(g_detail_mutex);
  return g_detail;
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
    std::lock_guard<std::mutex> lock(g_detail_mutex);
    out->state = g_state.load();
    out->detail = g_detail;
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

void direct_internet_set_state(int value) { g_direct_internet.store(value); }

int direct_internet_get_state() { return g_direct_internet.load(); }
