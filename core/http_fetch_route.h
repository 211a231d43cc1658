// The route one attempt of a network job takes (direct, the bootstrap proxy,
// or the fallback service API through the bootstrap proxy), as the fallback
// chain hands it to the job and the job hands it to its requests.
#pragma once

#include <string>

enum http_fetch_route_t : int {
  HTTP_FETCH_ROUTE_DIRECT = 0,
  HTTP_FETCH_ROUTE_BOOTSTRAP = 1,
  HTTP_FETCH_ROUTE_FALLBACK_API_BOOTSTRAP = 2,
};

// The route of one attempt, handed to the fetch callback. A callback puts
// `proxy` into its requests' transport_proxy and the context into their
// fetch_ctx.
struct http_fetch_ctx_t {
  int route = HTTP_FETCH_ROUTE_DIRECT;
  std::string proxy;  // empty for direct
  bool use_fallback_api = false;
};

const char *http_fetch_route_name(int route);
