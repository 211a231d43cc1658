// The parser log: the section label and last error of the parser running on
// this thread, and the log lines that carry them.
#pragma once

#include "proxy/proxy_config.h"

#include <cstdarg>
#include <string>

// The thread's last parse error, or "proxy parse failed" when it is empty.
const char *proxy_parser_last_error();

// Set the thread's section label (an empty label counts as none); returns the
// previous label so a caller can put it back. The label is copied.
std::string proxy_parser_set_context(const char *label);
std::string proxy_parser_set_label(const char *label);
// Copy text (at most 511 bytes, cut on a character boundary) into the
// thread's last error; none or empty clears it.
void proxy_parser_set_last_error(const char *text);
// The raw last error ("" when none).
const std::string &proxy_parser_last_error_text();

// Log under "proxy_parser" with "Section %s: " while a label is set; WARN and
// ERR messages also become the thread's last error.
void proxy_parser_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void proxy_parser_vlog(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// A line with the section label that leaves the last error alone.
void proxy_parser_note(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void proxy_parser_warn(const char *label, const char *reason);
const char *proxy_protocol_label(const char *label, const ProxyConfig *record);
void proxy_transport_parse_warn(const ProxyConfig *record, const char *surface);
