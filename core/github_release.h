// Release pages of the helper projects, reached through the fallback chain
// as external URLs: one release API request, the latest release tag (from the
// redirect of ".../releases/latest") and the download of a release asset.
#pragma once

#include <cstddef>
#include <string>

#include "core/http_client.h"

// 0 when the answer is 2xx or 3xx (with a body when require_body); -1
// otherwise, with the response released.
int github_api_request(const char *url, const char *label, const char *method, bool require_body,
                       http_response_t *out_response);
// The tag of ".../releases/tag/<tag>" when effective_url continues
// latest_url's project; 0 when it fits size - 1 characters, -1 otherwise.
int github_release_tag_from_url(const char *latest_url, const char *effective_url, std::string &out_tag, size_t size);
int github_release_latest_tag(const char *latest_url, const char *label, std::string &out_tag, size_t size);
// The asset into path, at most max_bytes (see http_download_to_file). 0, -3
// for an empty path, -1 failure.
int github_release_download(const char *asset_url, const char *path, int total_s, size_t max_bytes,
                            const char *label);
