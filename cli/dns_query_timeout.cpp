// The diagnostics' DNS query time-out (see dns_query_timeout.h).
#include "cli/dns_query_timeout.h"

#include <atomic>

#include "core/uci_access.h"

namespace {

std::atomic<int> timeout_ms{2000};

}  // namespace

void dns_query_timeout_load() { timeout_ms.store(kx_uci_get_int("settings", "dns_query_timeout", 2, 1, 30) * 1000); }

int dns_query_timeout_ms() { return timeout_ms.load(); }

int dns_query_timeout_set_ms(int ms) { return timeout_ms.exchange(ms); }
