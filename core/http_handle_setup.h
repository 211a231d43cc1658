// The set-up every libcurl handle of the daemon shares: no signals, and in
// daemon mode the socket mark and the abort on a stop request; the protocol
// limit to http and https; the TLS policy of list downloads.
#pragma once

#include <curl/curl.h>

constexpr int HTTP_SOCKET_MARK = 0x20000;

void http_curl_common_setup(CURL *curl);
void http_restrict_protocols(CURL *curl);
// Verification on, unless kestrelix.settings.lists_tls_insecure is "1".
void http_apply_lists_tls_policy(CURL *curl);
