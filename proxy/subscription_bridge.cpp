// The app-link bridge program is not run by this build yet: every app-link
// fetch fails (a cached body may still serve it).
#include "proxy/subscription_bridge.h"

#include <strings.h>

#include <cstring>

#include "core/unavailable.h"

int subscription_error_is_network(const char *text) {
  if (!text) return 0;
  static const char *const kWords[] = {"timed out",          "timeout",           "deadline exceeded",
                                       "i/o timeout",        "connection refused", "connection reset",
                                       "network is unreachable", "no route to host", "name does not resolve",
                                       "no such host",       "lookup ",           "unexpected eof",
                                       "tls handshake timeout"};
  for (const char *word : kWords)
    if (strcasestr(text, word)) return 1;
  return 0;
}

int subscription_bridge_fetch(const std::string &, int, const char *, const char *, const char *,
                              std::string *out_body, std::string *error, bool *network_failure) {
  if (out_body) out_body->clear();
  if (network_failure) *network_failure = false;
  feature_unavailable("subscription", "app-link subscriptions through marrowby-bridge");
  if (error) *error = "App-link subscriptions are not available in this build";
  return 610;
}
