// The recovery gate: a DNS recovery that replaces the bootstrap or the main
// DNS server is only worth doing while the router can be shown to reach the
// outside at all. Without any connectivity every candidate would fail too,
// and recovery would throw away a configuration that is fine.
#pragma once

#include <optional>
#include <string>

// The proxy of the bootstrap runtime in force, none without one; installed by
// the daemon (the runtime belongs to the apply pipeline).
using health_bootstrap_proxy_fn = std::optional<std::string> (*)();
void health_install_bootstrap_proxy(health_bootstrap_proxy_fn fn);
// The installed proxy's answer, none without a hook.
std::optional<std::string> health_bootstrap_proxy();

// 1 when a recovery for cause 1 (bootstrap) or 2 (dns-main) must wait because
// no connectivity can be shown (logged with the action text), else 0; other
// causes never wait.
int health_dns_recovery_should_defer(int cause, const char *action);
