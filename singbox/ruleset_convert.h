// Conversion of AdGuard lists into rule sets: its time-out setting.
#pragma once

// Reads engine.adblock_convert_timeout: a value of 10..600 s becomes the
// conversion time-out, anything else leaves it. The UCI layer's result when
// the read fails, 0 for an empty option, else the value read.
int lists_read_adblock_convert_timeout();
// The time-out of one "rule-set convert --type adguard" in seconds (60 until
// a valid setting is read).
int lists_adblock_convert_timeout();
