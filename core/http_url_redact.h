// The URL as the HTTP client's messages show it.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t HTTP_REDACTED_URL_MAX = 511;

// The URL as it may appear in messages: the fallback service API base shown
// as the primary one, and nothing a URL may carry as a secret (user
// information, path, query) shown at all.
std::string http_url_redact(const char *url);
