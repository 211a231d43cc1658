// Base64 for every reader and writer of links and secrets: both alphabets at
// once ("+" or "-" is 62, "/" or "_" is 63); callers choose how white space
// and "=" padding are treated, since the link formats differ there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where "=" may stand.
enum class base64_padding {
  // Only at the very end, in any number; a last lone character adds no byte.
  trailing,
  // Missing "=" are appended up to a group of four; "=" only in the last
  // group, in the third place only when the fourth is "=" too.
  final_group,
  // Missing "=" are appended up to a group of four; any group may end early
  // with "=" from its third place on.
  any_group,
};

struct base64_rules {
  bool skip_space = true;  // C white space is skipped (else refused)
  base64_padding padding = base64_padding::final_group;
};

// The value 0..63 of a Base64 character of either alphabet; -1 for any other.
int base64_char_value(char c);

// The decoded bytes, or none for a character outside both alphabets, a
// refused blank or "=" where the rules do not allow it. In the group forms
// the first two characters of every group must be Base64 characters. The
// text may be as large as a whole subscription: the memory is asked for,
// and a refusal is none too, with `no_memory` (when given) set.
std::optional<std::string> base64_decode(std::string_view text, base64_rules rules = {},
                                         bool *no_memory = nullptr);

// The bytes in Base64: the standard alphabet ("+", "/") or the URL one
// ("-", "_"), with or without "=" padding.
std::string base64_encode(std::string_view bytes, bool url_alphabet = false, bool pad = true);
