// Parental-control sets and rules of chain mangle: a block section's devices
// (or the whole LAN) cut off from its destinations (or from everything)
// during a daily window, with nftables' own clock matches, so nothing has to
// run at the window's edges.
#pragma once

#include <string>
#include <vector>

#include "config/config_record.h"

struct nft_batch;

// Declares the section's source and user-subnet sets and queues their
// checked elements (a bad value is skipped with a WARN).
void pc_nft_add_section_sets(nft_batch *batch, const section_record *section, bool ipv6);
// The section's rules: 0 (also when skipped), -1 for missing or invalid
// times or an invalid day token in block-all mode.
int pc_nft_add_section_rules(nft_batch *batch, const section_record *section, bool ipv6);
// The rules against one destination set (and its "6" twin).
void pc_nft_add_target_rules(nft_batch *batch, const section_record *section, const std::string &dest_set, bool ipv6,
                             bool dnsmasq_filled);

// "Monday".."Sunday" for a day token (any case, short or long), and the day
// after it; nullptr for an invalid token.
const char *pc_weekday_name(const char *token);
const char *pc_next_weekday_name(const char *token);
// "HH:MM" with HH 0..23 and MM 0..59; 0, or -1.
int pc_parse_time(const char *text, int *hour, int *minute);
// 1 when stop is earlier than start; 0 otherwise or when either is invalid.
int pc_window_wraps(const char *start, const char *stop);

// The window expressions (one, or two for a window across midnight, each
// with its day match) and the day-only expression ("" without weekdays).
struct pc_time_exprs {
  std::vector<std::string> windows;
  std::string days_only;
};
// 0; -1 for invalid times; -2 with `bad_token` set for an invalid day token.
int pc_build_time_exprs(const section_record *section, pc_time_exprs &out, std::string &bad_token);
