// Translation relay pages: the relay's HTML answer turned back into the
// subscription text it carries (from pre, textarea or code blocks, else
// from the whole page converted to text), rebuilt by subscription_rebuild_list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proxy/relay_rebuild.h"

enum relay_tier : int { RELAY_TIER_NONE = 0, RELAY_TIER_PLAIN = 1, RELAY_TIER_BLOCK = 2, RELAY_TIER_BODY = 3 };

struct RelayExtraction {
  int kind = 0;
  int tier = 0;
  unsigned entries = 0;
  size_t length = 0;
  const char *refused = nullptr;  // what memory was refused for (RELAY_EXTRACT_NO_MEMORY)
};

// Extractor results.
constexpr int RELAY_EXTRACT_INVALID = -1;
constexpr int RELAY_EXTRACT_NO_MEMORY = -2;
constexpr int RELAY_EXTRACT_TOO_SMALL = -3;
constexpr int RELAY_EXTRACT_NOTHING = -4;
constexpr int RELAY_EXTRACT_CAPTCHA = -5;
constexpr int RELAY_EXTRACT_COMPRESSED = -6;
constexpr int RELAY_EXTRACT_EMPTY = -7;
constexpr int RELAY_EXTRACT_TOO_BIG = -8;

const char *relay_extract_error_text(int code);
const char *relay_kind_name(int kind);
const char *relay_tier_name(int tier);

// The page read where it is, once: the extracted text replaces what `text`
// held and its length is returned, or a negative result. The record is
// filled on success and names the refused memory on RELAY_EXTRACT_NO_MEMORY.
int relay_page_extract(std::string_view page, std::string *text, RelayExtraction *out);

// The page converted to text, appended to out.
void relay_html_to_text(std::string_view page, RelayTextBuffer &out);
