// The subscription reload: the sections' subscriptions are fetched and
// parsed again, and the live runtime changes as little as the new proxies
// allow. Unchanged proxies refresh only the nft endpoint sets; changed
// proxies with the same helpers regenerate sing-box behind the cutover guard
// (SIGHUP, or a restart when parts it does not re-read changed); helper
// changes, or no running sing-box, escalate to an engine reload without a
// lists download. A failure after the live sing-box files were replaced
// rolls the runtime back.
#pragma once

// Results of config_reload_subscriptions_locked.
constexpr int SUBSCRIPTION_RELOAD_FAILED = -1;
constexpr int SUBSCRIPTION_RELOAD_NOTHING = 0;    // nothing to do, unchanged, prepared on disk or torn down
constexpr int SUBSCRIPTION_RELOAD_APPLIED = 1;    // sing-box hot-reloaded or restarted with the new proxies
constexpr int SUBSCRIPTION_RELOAD_ESCALATED = 2;  // an engine reload took the new proxies live

// The caller holds the config apply lock (and a configuration-check cache
// batch). Log module "config_reload".
int config_reload_subscriptions_locked();
