// The process-wide HTTP transport state: how the daemon's own traffic reaches
// its service API (direct or through the bootstrap runtime), with a detail
// text such as the proxy URL a command line imported from the daemon.
#pragma once

#include <string>

enum http_transport_state_t : int {
  HTTP_TRANSPORT_UNKNOWN = 0,
  HTTP_TRANSPORT_CHECKING = 1,
  HTTP_TRANSPORT_DIRECT_PRIMARY = 2,
  HTTP_TRANSPORT_DIRECT_FALLBACK = 3,
  HTTP_TRANSPORT_BOOTSTRAP_PRIMARY = 4,
  HTTP_TRANSPORT_BOOTSTRAP_FALLBACK = 5,
  HTTP_TRANSPORT_UNAVAILABLE = 6,
};

constexpr size_t HTTP_TRANSPORT_DETAIL_MAX = 255;

void http_transport_set_state(int state);
int http_transport_get_state();
void http_transport_set_state_detail(int state, const char *detail);
std::string http_transport_get_detail();
const char *http_transport_state_label(int state);
const char *http_transport_state_id(int state);
bool http_transport_state_from_id(const char *id, int *out_state);

// A consistent snapshot of the state and its detail. In the bootstrap states
// the bootstrap runtime's proxy URL, when it has one, replaces the detail, and
// the state is usable exactly when a proxy URL is known; the direct states are
// always usable, the others never.
struct http_transport_info_t {
  int state = HTTP_TRANSPORT_UNKNOWN;
  bool usable = false;
  std::string detail;
};
int http_transport_get_info(http_transport_info_t *out);

// Whether the router reaches the internet directly.
enum direct_internet_state_t : int {
  DIRECT_INTERNET_UNKNOWN = 0,
  DIRECT_INTERNET_REACHABLE = 1,
  DIRECT_INTERNET_UNREACHABLE = 2,
};
void direct_internet_set_state(int value);
int direct_internet_get_state();
