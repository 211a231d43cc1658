// The route of one attempt (see http_fetch_route.h).
#include "core/http_fetch_route.h"

const char *http_fetch_route_name(int route) {
  switch (route) {
    case HTTP_FETCH_ROUTE_DIRECT: return "direct";
    case HTTP_FETCH_ROUTE_BOOTSTRAP: return "bootstrap";
    case HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP: return "fallback API via bootstrap";
    default: return "unknown";
  }
}
