// The cause bits of a DNS recovery request: which link of the DNS chain a
// run repairs, or the way back from a temporary fallback.
#pragma once

#include <cstdint>

constexpr uint32_t DNS_CAUSE_BOOTSTRAP = 0x1;
constexpr uint32_t DNS_CAUSE_MAIN = 0x2;
constexpr uint32_t DNS_CAUSE_DNSMASQ = 0x4;
constexpr uint32_t DNS_CAUSE_RETURN = 0x400;
