// Proxy value helpers: transport path and host normalisation, list checks,
// bandwidth parsing and strict percent-decoding.
#include "proxy/proxy_values.h"

#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"

#include <cmath>
#include <cstring>

int proxy_transport_normalize_path_host(ProxyConfig *record, const char *label) {
  if (!record || record->transport.value.empty()) return 1;
  std::string_view t = record->transport.value;
  proxy_field<std::string> *path = nullptr, *host = nullptr;
  if (t == "ws") {
    path = &record->ws->path, host = &record->ws->host;
  } else if (t == "xhttp" || t == "splithttp") {
    path = &record->xhttp->path, host = &record->xhttp->host;
  } else if (t == "http") {
    path = &record->http->path, host = &record->http->host;
  } else if (t == "h2") {
    path = &record->h2->path, host = &record->h2->host;
  } else if (t == "httpupgrade") {
    path = &record->httpupgrade->path, host = &record->httpupgrade->host;
  } else {
    return 1;
  }
  bool path_given = path->present() || !path->value.empty();
  bool host_given = host->present() || !host->value.empty();
  if (!path->value.empty() && !proxy_value_check_no_space(path->value, label, "transport path", *record)) return 0;
  if (!host->value.empty()) proxy_field_clean(&host->value);
  proxy_field_state_from_presence(path, path_given);
  proxy_field_state_from_presence(host, host_given);
  return 1;
}

int proxy_value_in_list_or_warn(const char *value, std::initializer_list<const char *> list,
                                const char *field_label) {
  if (!value || !*value) return 0;
  if (text_list_contains(value, list)) return 1;
  std::string shown = proxy_log_sanitize(value, 128);
  std::string id = proxy_format_log_id(nullptr);
  proxy_parser_log(LOG_LEVEL_WARN, "Invalid %s '%s' for %s", field_label ? field_label : "value", shown.c_str(),
                   id.c_str());
  return 0;
}

int proxy_parse_bandwidth(json_object *value, int64_t *out) {
  if (!value) return 0;
  switch (json_object_get_type(value)) {
    case json_type_int: {
      int64_t v = json_object_get_int64(value);
      if (v < 0 || json_object_get_uint64(value) > static_cast<uint64_t>(INT64_MAX)) return 0;
      if (out) *out = v;
      return 1;
    }
    case json_type_double: {
      double d = json_object_get_double(value);
      if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || d != std::floor(d)) return 0;
      if (out) *out = static_cast<int64_t>(d);
      return 1;
    }
    case json_type_string:
      break;
    default:
      return 0;
  }
  std::string_view s(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  size_t i = 0;
  while (i < s.size() && char_is_c_space(s[i])) ++i;
  size_t digits = i;
  uint64_t number = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (number > (9223372036854775807ULL - d) / 10) return 0;
    number = number * 10 + d;
    ++i;
  }
  if (i == digits) return 0;
  while (i < s.size() && char_is_c_space(s[i])) ++i;
  std::string unit;
  while (i < s.size()) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return 0;
    if (unit.size() >= 14) return 0;
    unit.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    ++i;
  }
  uint64_t factor = 1, bound = 9223372036854775807ULL;
  if (unit.empty() || unit == "b" || unit == "bps") {
  } else if (unit == "k" || unit == "kb" || unit == "kbps") {
    factor = 1000ULL, bound = 9223372036854775ULL;
  } else if (unit == "m" || unit == "mb" || unit == "mbps") {
    factor = 1000000ULL, bound = 9223372036854ULL;
  } else if (unit == "g" || unit == "gb" || unit == "gbps") {
    factor = 1000000000ULL, bound = 9223372036ULL;
  } else if (unit == "t" || unit == "tb" || unit == "tbps") {
    factor = 1000000000000ULL, bound = 9223372ULL;
  } else {
    return 0;
  }
  if (number > bound) return 0;
  if (out) *out = static_cast<int64_t>(number * factor);
  return 1;
}

std::optional<std::string> proxy_percent_decode_strict(std::string_view text) {
  if (!proxy_percent_encoding_valid(text)) return std::nullopt;
  return proxy_percent_decode(text, false);
}
