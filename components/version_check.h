// The version check: asks the maker's service API for the latest release of
// the daemon and compares it with the daemon's own version.
#pragma once

#include <cstddef>
#include <string>

struct http_fetch_ctx_t;

constexpr size_t VERSION_TEXT_MAX = 63;
constexpr int VERSION_CHECK_MAX_CACHE_AGE_S = 21600;

struct daemon_release_version {
  int major = 0, minor = 0, patch = 0, release = 0;
};

// "%d.%d.%d-r%d", optionally preceded by white space and one "v" or "V",
// nothing but white space after: 0 and the fields, or -1.
int version_parse_release(const char *text, daemon_release_version *out);
// <0, 0, >0 as a is older than, equal to or newer than b (field by field).
int version_compare_release(const daemon_release_version &a, const daemon_release_version &b);

struct version_check_result {
  bool checked = false;
  bool update_available = false;
  std::string remote;  // at most VERSION_TEXT_MAX characters
};

// Compares the daemon's version with a remote answer and logs the outcome:
// checked only when both parse.
version_check_result version_update_available(const char *local, const char *remote);

// One GET of the version endpoint through the HTTP cache: 1 with the version
// (first line of the body, trimmed, a valid release version, at most 63
// characters) in out, else 0. The HTTP status of the answer goes to
// *http_status when given.
int version_fetch_one(const char *url, const char *cache_key, const char *transport_proxy, int max_age_s,
                      bool stale_only, const http_fetch_ctx_t *fetch_ctx, std::string &out, long *http_status);

// The whole check: the fallback chain, the cached copies when the network
// fails, the comparison with the daemon's version.
version_check_result version_check_run();
