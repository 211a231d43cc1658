// The bootstrap policy as the settings diff sees it.
#pragma once

// 1 when a bootstrap policy is configured, else 0.
int bootstrap_policy_configured();
// 1 when a whitelist bootstrap applies, else 0.
int bootstrap_whitelist_configured();
