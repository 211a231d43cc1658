// Settings of the HTTP client read from the UCI package kestrelix: the
// service API bases (deployment values with built-in defaults), the API
// version and the TLS opt-out of list downloads.
#pragma once

#include <string>

// Built-in service API bases (v1 form); a build may set its own with
// -DKX_API_PRIMARY_BASE=... and -DKX_API_FALLBACK_BASE=...
#ifndef KX_API_PRIMARY_BASE
#define KX_API_PRIMARY_BASE "https://api.kestrelix.org/router"
#endif
#ifndef KX_API_FALLBACK_BASE
#define KX_API_FALLBACK_BASE "https://api-fallback.kestrelix.org/router"
#endif

// settings.api_base, else the built-in primary base; a value that is not an
// http(s) URL is ignored. A trailing '/' is dropped.
std::string http_setting_api_primary_base();
// settings.api_fallback_base, else the built-in fallback base.
std::string http_setting_api_fallback_base();
// true unless settings.api reads something other than "v2" (a missing
// option counts as "v2").
bool http_setting_api_v2();
// settings.lists_tls_insecure reads exactly "1".
bool http_lists_tls_insecure();
