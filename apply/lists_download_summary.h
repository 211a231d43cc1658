// One-line summaries of how lists are downloaded, compared by the settings
// diff and shown when a reload explains itself.
#pragma once

#include <string>

// The download route (at most 127 characters).
std::string lists_download_route_summary();
// The fallback chain (at most 255 characters).
std::string lists_download_fallback_summary();
// The failure mode (at most 255 characters).
std::string lists_failure_mode_summary();
