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

// A text another program wrote (an engine's or helper's line, a package
// manager's output, an error curl or nftables gave), for a log line or a bus
// reply: terminal escape sequences and control characters out (a tab or
// line break becomes a blank), every URL in it reduced as kx_redact_url
// reduces it, every UUID "[redacted]", and the value of every key named
// for a secret (password, token, private_key, psk, uuid and the like, in
// key=value, key: value and JSON forms, quoted or not) "[redacted]". Time
// linear in the text's length whatever its shape; "[redacted]" alone when
// the memory for it was refused.
std::string kx_redact_text(std::string_view text);
