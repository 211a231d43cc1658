// Reduction of a proxy link or URL to "scheme://host:port" for log lines,
// status fields and error texts: user names, passwords, UUIDs, keys, paths,
// queries and fragments never pass. Links that carry their server inside
// Base64 (vmess://, legacy ss://) are decoded just far enough to name it.
#pragma once

#include <string>
#include <string_view>

// "scheme://host:port" ("scheme://host" without a port); "scheme://[redacted]"
// when no server can be told safely; "[redacted]" without a scheme; "(none)"
// for a missing or empty text.
std::string kx_redact_url(std::string_view url);
std::string kx_redact_url(const char *url);

// A free text (another program's message) for a log line: every URL in it
// reduced as kx_redact_url reduces it, every UUID "[redacted]".
std::string kx_redact_text(std::string_view text);
