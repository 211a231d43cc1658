// The DNS benchmark is not part of this build yet; none can be running.
#include "dns/dns_benchmark.h"

#include "core/unavailable.h"

int dns_benchmark_is_running() {
  feature_unavailable("dns_benchmark", "the DNS benchmark");
  return 0;
}

void dns_benchmark_stop() { feature_unavailable("dns_benchmark", "the DNS benchmark"); }
