// The Clash API client is not part of this build yet.
#include "health/clash_api.h"

#include "core/unavailable.h"

int clash_api_auto_init() {
  feature_unavailable("clash_api", "the Clash API client");
  return -1;
}

int clash_api_init(const char *, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return -1;
}

std::string clash_api_test_group_delay(const char *, int, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return {};
}

std::string clash_api_test_proxy_delay_json(const char *, int, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return {};
}

void clash_api_cleanup() { feature_unavailable("clash_api", "the Clash API client"); }

// No statistics poll can run without the client: nothing to stop.
void clash_cache_shutdown() { feature_unavailable("clash_cache", "the Clash statistics cache"); }
