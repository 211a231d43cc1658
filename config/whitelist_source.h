// Which whitelist proxy sources the daemon can turn into a bootstrap
// carrier: one table of schemes, read by the configuration loader (which
// refuses the rest) and by the bootstrap policy.
#pragma once

#include <string>
#include <string_view>

enum whitelist_source_kind_t : int {
  WHITELIST_SOURCE_UNSUPPORTED = 0,
  WHITELIST_SOURCE_LINK = 1,          // one proxy link
  WHITELIST_SOURCE_SUBSCRIPTION = 2,  // a subscription URL or app link
};

// The kind of a source by its scheme (the empty text is unsupported).
int whitelist_source_kind(std::string_view source);
// The scheme part of a source ("vless://"), for messages that must not show
// the rest; "(none)" when there is no "://".
std::string whitelist_source_scheme(std::string_view source);
