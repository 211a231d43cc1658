// Conversion of AdGuard lists into rule sets: its time-out setting.
#pragma once

// Reads engine.adblock_convert_timeout (10..600 s, default 60) into the
// conversion time-out; returns the value read.
int lists_read_adblock_convert_timeout();
