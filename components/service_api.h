// The product's service API as the managed components call it: a GET of
// the chosen base, a slash and an endpoint, carrying the router's identity
// ("?mac=<device identifier>&gen=<request signature>") and the caller's own
// query values, through the HTTP fallback chain (the fallback base through
// the bootstrap proxy when the primary cannot be reached). The signature is
// a credential: no log line, reply or file shows it.
#pragma once

#include <string>
#include <vector>

#include "core/http_client.h"

// The endpoints the managed components use.
constexpr const char *SERVICE_API_ZAPRET2_CONFIG = "zapret2Config";
constexpr const char *SERVICE_API_ZAPRET2_BLOB = "zapret2/blob";
constexpr const char *SERVICE_API_ZAPRET2_LUA = "zapret2/lua";
constexpr const char *SERVICE_API_DPI_URLS = "dpiurl";
constexpr const char *SERVICE_API_WARP_GENERATE = "warp/generate";
constexpr const char *SERVICE_API_WARP_TEST_GENERATE = "warp-test/generate";

// The router's identity for the service API.
struct service_api_identity {
  std::string mac;        // the device identifier
  std::string signature;  // 32 lower-case hexadecimal characters
};
// 0 with the identity, -1 when the device identifier cannot be read or is
// not a MAC address, or the signature cannot be built.
int service_api_identity_get(service_api_identity *out);

// One further query value; keys and values are percent-encoded.
struct service_api_param {
  std::string key;
  std::string value;
};
// "<base>/<endpoint>?mac=..&gen=..[&key=value...]" on the primary or the
// fallback base: 0, or -1 when it would be longer than the URL limit.
int service_api_url(const char *endpoint, bool use_fallback, const service_api_identity &identity,
                    const std::vector<service_api_param> &params, std::string *out);

// GETs the endpoint: 0 with the response of an HTTP 2xx-4xx answer (the
// caller tells 400 from 403 from the code), -1 when the router's identity
// is missing or no base answered. `label` names the request in the log.
int service_api_get(const char *endpoint, const std::vector<service_api_param> &params, const char *label,
                    int total_timeout_s, http_response_t *out);
