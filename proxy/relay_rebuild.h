// Link list rebuilding from page text: a subscription that passed through a
// web-page translation relay comes back with links broken across lines,
// invisible characters inserted and names wrapped. This rebuilds one of the
// clean forms the subscription parser reads: a link list, a JSON document or
// a Clash YAML document (Base64 text decoded and rebuilt recursively).
#pragma once

#include <cstddef>
#include <string>

enum relay_kind : int { RELAY_KIND_NONE = 0, RELAY_KIND_URI_LIST = 1, RELAY_KIND_JSON = 2, RELAY_KIND_YAML = 3 };

// The text is a whole page converted to text (not the content of a block).
constexpr unsigned RELAY_REBUILD_HTML = 1;

// Appends the rebuilt text (ending with a newline) to out and returns its
// kind; on RELAY_KIND_NONE out is left as it was.
int subscription_rebuild_list(std::string &out, const char *text, size_t length, unsigned flags, int depth,
                              unsigned *entries);

// Whether a text that starts with the scheme makes a plausible proxy link.
bool relay_plausible_proxy_link(const std::string &scheme, const char *text, size_t length);
