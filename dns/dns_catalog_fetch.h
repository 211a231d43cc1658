// The request that downloads fresh DNS catalogs from the service API; the
// fetch callback of the catalog update run (reload kind 0x1000).
#pragma once

#include <string>

#include "core/http_client.h"
#include "core/http_fallback.h"

struct dns_catalog_fetch_args {
  std::string device_id;        // the device identifier (never logged: the HTTP stack drops queries)
  std::string signature;        // the request signature
  http_response_t *response = nullptr;  // receives the body
};

// One attempt on the route the context chooses: "<base>/dns/configs?mac=..&gen=..",
// TLS verified by the HTTP stack; 0 with the body in args.response, -1 with
// the result's status and flags set.
long dns_catalog_fetch_cb(const http_fetch_ctx_t *ctx, const dns_catalog_fetch_args *args,
                          http_fetch_result_t *result);
