// The parser log: the section label and last error of the parser running on
// this thread, and the log lines that carry them.
#include "proxy/parser_log.h"

#include "core/logger.h"
#include "core/utf8_text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kModule = "proxy_parser";
constexpr size_t kLastErrorMax = 511;

// What the parser running on this thread logs under and last refused.
struct parse_context {
  std::string label;
  bool has_label = false;
  std::string last_error;
};
thread_local parse_context t_context;

void format_message(char (&buf)[kLastErrorMax + 1], const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) {
    va_end(copy);
    buf[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) > kLastErrorMax) {
    // Cut on a character boundary: format the whole text once more.
    std::string full(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(full.data(), full.size(), format, copy);
    full.resize(static_cast<size_t>(n));
    size_t keep = utf8_cut_length(full, kLastErrorMax);
    std::memcpy(buf, full.data(), keep);
    buf[keep] = '\0';
  }
  va_end(copy);
}

void emit_line(int level, const char *message) {
  if (t_context.has_label)
    logger_log(level, kModule, "Section %s: %s", t_context.label.c_str(), message);
  else
    logger_log(level, kModule, "%s", message);
}

}  // namespace

const char *proxy_parser_last_error() {
  return t_context.last_error.empty() ? "proxy parse failed" : t_context.last_error.c_str();
}

const std::string &proxy_parser_last_error_text() { return t_context.last_error; }

std::string proxy_parser_set_context(const char *label) {
  std::string previous = t_context.has_label ? t_context.label : std::string();
  if (label && *label) {
    t_context.label = label;
    t_context.has_label = true;
  } else {
    t_context.label.clear();
    t_context.has_label = false;
  }
  return previous;
}

std::string proxy_parser_set_label(const char *label) { return proxy_parser_set_context(label); }

void proxy_parser_set_last_error(const char *text) {
  if (!text || !*text) {
    t_context.last_error.clear();
    return;
  }
  std::string_view t(text);
  t_context.last_error.assign(t.substr(0, utf8_cut_length(t, kLastErrorMax)));
}

void proxy_parser_vlog(int level, const char *format, va_list args) {
  char buf[kLastErrorMax + 1];
  format_message(buf, format, args);
  if (level == LOG_LEVEL_ERR || level == LOG_LEVEL_WARN) t_context.last_error.assign(buf);
  emit_line(level, buf);
}

void proxy_parser_log(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  proxy_parser_vlog(level, format, args);
  va_end(args);
}

void proxy_parser_note(int level, const char *format, ...) {
  char buf[kLastErrorMax + 1];
  va_list args;
  va_start(args, format);
  format_message(buf, format, args);
  va_end(args);
  emit_line(level, buf);
}

void proxy_parser_warn(const char *label, const char *reason) {
  if (!t_context.last_error.empty()) return;
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s", label && *label ? label : "Proxy",
                   reason && *reason ? reason : "parse failed");
}

const char *proxy_protocol_label(const char *label, const ProxyConfig *record) {
  if (label && *label) return label;
  if (!record) return "Proxy";
  switch (record->type) {
    case PROXY_TYPE_VLESS: return "VLESS";
    case PROXY_TYPE_VMESS: return "VMess";
    case PROXY_TYPE_TROJAN: return "Trojan";
    case PROXY_TYPE_HYSTERIA2: return "Hysteria2";
    default: return "Proxy";
  }
}

void proxy_transport_parse_warn(const ProxyConfig *record, const char *surface) {
  if (!t_context.last_error.empty()) return;
  const char *transport = record && !record->transport.value.empty() ? record->transport.value.c_str() : "unknown";
  char reason[256];
  snprintf(reason, sizeof reason, "failed to parse %s transport %s surface", transport,
           surface && *surface ? surface : "input");
  proxy_parser_log(LOG_LEVEL_WARN, "%s: %s", proxy_protocol_label(nullptr, record), reason);
}
