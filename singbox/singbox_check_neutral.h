// The neutral text of an outbound: its text under one fixed tag. sing-box
// judges one outbound alone without regard to its tag, so the validated-config
// cache remembers a verdict under the neutral text, and the batch check and
// the per-proxy check find each other's passes there.
#pragma once

#include <json-c/json.h>

#include <string>

// The tag of every outbound's neutral text.
inline constexpr const char *SINGBOX_CHECK_NEUTRAL_TAG = "kx-check";

// The outbound's text with its tag set to the neutral tag; the outbound is
// left as it was. Empty when it has no string tag.
std::string singbox_check_neutral_text(json_object *outbound);
