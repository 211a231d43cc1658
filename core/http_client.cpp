// The HTTP client (see http_client.h).
#include "core/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace {
std::mutex g_global_mutex;
bool g_global_initialised = false;
}  // namespace

void http_global_init() {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  if (g_global_initialised) return;
  g_global_initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

void http_global_cleanup() {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  if (!g_global_initialised) return;
  curl_global_cleanup();
  g_global_initialised = false;
}
