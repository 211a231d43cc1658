// Secrets the daemon makes for its own APIs (the Clash API, the FPTN status
// API): 128 bits from the kernel's random source as 32 lower-case hex digits.
#pragma once

#include <string>

// Empty when the random source fails; a caller never falls back to a weaker one.
std::string random_hex_secret();
