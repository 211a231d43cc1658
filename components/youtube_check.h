// The YouTube CDN check: one static object of the video CDN downloaded for a
// limited time, the path judged usable, slow or blocked by how much arrived;
// and the handling of its verdict, which routes the community list "youtube"
// through the WARP section "awg10" while YouTube is blocked.
#pragma once

#include <cstdint>

constexpr int YOUTUBE_STREAM_OK = 0;
constexpr int YOUTUBE_STREAM_SLOW = 1;
constexpr int YOUTUBE_STREAM_BLOCKED = 2;

constexpr const char *YOUTUBE_MANAGED_SECTION = "awg10";
constexpr const char *YOUTUBE_LIST = "youtube";

struct youtube_check_result {
  int status = YOUTUBE_STREAM_BLOCKED;
  uint64_t bytes = 0;
  int elapsed_ms = 0;
  int http_code = 0;
};

// "stream_ok", "stream_slow", "stream_blocked" or "unknown".
const char *youtube_status_name(int status);
// The status of a finished transfer (curl result, HTTP code, bytes) against
// the threshold in bytes.
int youtube_classify(int curl_code, long http_code, uint64_t bytes, uint64_t threshold_bytes);

// Runs the check; the status, also stored in `out`.
int youtube_cdn_check(youtube_check_result *out);
// 1 when it changed kestrelix (a full rebuild is wanted), else 0.
int youtube_dpi_manage(const youtube_check_result &result);
// Drops the staged changes of kestrelix.
void youtube_checker_revert_uci(const char *context);
