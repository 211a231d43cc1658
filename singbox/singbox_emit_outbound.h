// One sing-box outbound object per proxy routed to sing-box, for the eleven
// protocols sing-box carries, in a fixed key order; every state sing-box
// cannot represent is refused with a recorded reason, never repaired.
#pragma once

#include "singbox/singbox_emit_blocks.h"

// None without a model or tag, when a required field is missing (nothing
// recorded), after a recorded refusal, or for a kind sing-box does not carry.
json_ptr singbox_emit_outbound(singbox_emit_context *ctx);
