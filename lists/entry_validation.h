// Predicates that decide what a list line is: the one check of an IP address
// or CIDR used throughout the daemon.
#pragma once

#include <string_view>

// 1 when the text (shorter than 128 characters) is an IPv4 or IPv6 address
// (IPv6 when it contains ":"), optionally followed by "/" and a decimal prefix
// length (digits only, at most 32 for IPv4 and 128 for IPv6); else 0.
int lists_is_valid_ip_or_cidr(const char *text);
int lists_is_valid_ip_or_cidr(std::string_view text);
