// Placeholder entries: the sentinel proxies providers put into a
// subscription to carry a notice rather than a server.
#pragma once

#include "proxy/proxy_config.h"

int subscription_is_placeholder_proxy(const ProxyConfig *proxy);
