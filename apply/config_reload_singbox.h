// The sing-box reload: the engine configuration rebuilt from UCI in a reload
// stage and taken live with the least disruption. Only sing-box's own files
// change: a SIGHUP when sing-box re-reads everything that changed, a restart
// when a part it does not re-read changed, and a full engine reload when the
// helper processes must change. The nft table, the DNS takeover and policy
// routing stay as they are, apart from the short cutover guard.
#pragma once

// Results of config_reload_singbox.
constexpr int SINGBOX_CONFIG_RELOAD_FAILED = -1;       // or another negative result of a build step
constexpr int SINGBOX_CONFIG_RELOAD_NOTHING = 0;       // nothing applied (stopped, not running, kept)
constexpr int SINGBOX_CONFIG_RELOAD_APPLIED = 1;       // hot-reloaded or restarted
constexpr int SINGBOX_CONFIG_RELOAD_ESCALATED = 2;     // the engine reload ran instead and succeeded

// Takes the config apply lock and a validated-configuration cache batch.
// A failure after the live files were replaced rolls the runtime back to
// the baseline; a failed stage is kept for diagnosis.
int config_reload_singbox();
