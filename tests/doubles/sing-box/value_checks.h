// Value checks shared by the decoder and the create stage: Go-style scalar
// decoding (integers, durations, marks, enums) and the parsers the engine's
// constructors apply (CIDR prefixes, UUIDs, base64 keys).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json_value.h"

// Decoding checks: "" when `v` decodes, else the Go-style error text.
std::string check_string(const jvalue &v);
std::string check_integer(const jvalue &v, const char *go_type, long long min, long long max);
std::string check_duration(const jvalue &v, bool seconds_allowed);
std::string check_mark(const jvalue &v);
std::string check_strategy(const jvalue &v);
std::string check_rcode(const jvalue &v);
std::string check_query_type(const jvalue &v);
std::string check_listed(const jvalue &v, const std::function<std::string(const jvalue &)> &one);

// The strings of a string-or-list value (other kinds skipped).
std::vector<std::string> listed_strings(const jvalue *v);

// Constructor checks.
// A prefix "10.0.0.0/8" or a bare address; "" or the netip-style error.
std::string parse_prefix(const std::string &text);
bool parse_ip(const std::string &text);
bool valid_uuid(const std::string &text);
// Decodes base64 (standard or URL alphabet, with or without padding).
bool base64_decode(const std::string &text, bool url, std::string &out);
bool valid_hex(const std::string &text);
