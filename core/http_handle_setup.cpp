// The shared libcurl handle set-up (see http_handle_setup.h).
#include "core/http_handle_setup.h"

#include <sys/socket.h>

#include <atomic>

#include "core/daemon_state.h"
#include "core/http_settings.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "http_client";

int sockopt_mark_cb(void *, curl_socket_t fd, curlsocktype) {
  int mark = HTTP_SOCKET_MARK;
  setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return CURL_SOCKOPT_OK;
}

int abort_on_shutdown_cb(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return daemon_shutdown_requested.load() ? 1 : 0;
}

}  // namespace

void http_curl_common_setup(CURL *curl) {
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!daemon_mode.load()) return;
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, sockopt_mark_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_on_shutdown_cb);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

void http_restrict_protocols(CURL *curl) {
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void http_apply_lists_tls_policy(CURL *curl) {
  if (!curl) return;
  static std::atomic<int> last_insecure{0};
  bool insecure = http_lists_tls_insecure();
  if (insecure) {
    if (last_insecure.exchange(1) == 0)
      logger_log(LOG_LEVEL_WARN, kModule,
                 "TLS verification of list downloads is off (settings.lists_tls_insecure=1)");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    last_insecure.store(0);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
}
