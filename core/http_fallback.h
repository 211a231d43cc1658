// The fallback chain every network job runs through, and the product's own
// service API: which route an attempt takes (direct, the bootstrap proxy, or
// the fallback API base through the bootstrap proxy) follows from the process
// transport state; one direct failure of an external URL is repeated through
// the bootstrap proxy, and a failing bootstrap carrier is reported back to the
// bootstrap runtime. Also the service API URLs, the request signature and the
// generate_204 probes.
#pragma once

#include <cstdint>
#include <string>

#include "core/http_client.h"
#include "core/http_fetch_route.h"
#include "platform/function_ref.h"

struct http_fetch_result_t {
  int32_t status = 0;  // first non-zero status of the attempts
  bool api_failed = false;
  bool external_failed = false;
  bool aborted = false;
  bool network_failure = false;
};

// 0 on success, negative on failure; fills the result itself.
using http_fetch_cb = function_ref<long(const http_fetch_ctx_t &ctx, http_fetch_result_t &result)>;

constexpr int HTTP_FALLBACK_BOOTSTRAP_ABORT = -2001;
constexpr size_t API_URL_MAX = 255;
constexpr size_t API_SIGNATURE_TEXT_MAX = 255;

int http_fallback_run(const char *label, bool external, const bool *abort_flag, const http_fetch_ctx_t *fetch_ctx,
                      http_fetch_cb callback, http_fetch_result_t *out_result);
int http_fallback_fetch(const char *label, bool external, const bool *abort_flag, http_fetch_cb callback,
                        http_fetch_result_t *out_result);
long http_fallback_try(const char *label, bool external, const http_fetch_ctx_t &ctx, http_fetch_cb callback,
                       http_fetch_result_t *out_result);
void http_fetch_note_failure(bool external, int status, http_fetch_result_t *result);

// The service API bases (v1 form; the v2 form appends "/v2"). Deployment
// values: built-in defaults, overridden by kestrelix.settings.api_base and
// kestrelix.settings.api_fallback_base.
std::string api_primary_base();
std::string api_fallback_base();
// The primary probe URL (scheme and host of the primary base with
// "/generate_204") and the fallback one (fallback base + "/generate_204").
std::string api_primary_probe_url();
std::string api_fallback_probe_url();
// "%s/%s" of the chosen base and the endpoint; v2 bases unless
// settings.api reads something other than "v2". 0, or -1 over 255 characters.
int api_url_build(const char *endpoint, bool use_fallback, std::string &out);

// Lower-case hexadecimal MD5 of the text (32 characters).
int md5_hex(const char *text, std::string &out);
// The request signature: MD5 hex of the text the caller composed; -1 over
// 255 characters.
int api_request_signature(const char *text, std::string &out);

bool generate204_probe(const char *transport_proxy, int connect_s, int total_s, std::string *out_label,
                       bool *out_used_fallback, http_error_info_t *out_error, long *out_http_code);
int generate204_direct_tcp_probe();
