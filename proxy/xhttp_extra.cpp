// xhttp extra settings: key normalisation, container and download checks,
// sing-box defaults, and the lenient and strict entry points.
#include "proxy/xhttp_extra.h"

#include "core/json_helpers.h"
#include "proxy/relaxed_object.h"
#include "proxy/link_fields.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kErrorMax = 255;
constexpr int kMaxDepth = 64;
thread_local std::string t_xhttp_error;

const char *const kXhttpExtraKeys[] = {
    "headers", "xmux", "download", "xhttp_settings", "x_padding_bytes", "x_padding_obfs_mode", "no_grpc_header",
    "no_sse_header", "x_padding_key", "x_padding_header", "x_padding_placement", "x_padding_method",
    "session_placement", "session_key", "seq_placement", "seq_key", "uplink_data_placement", "uplink_data_key",
    "uplink_http_method", "uplink_chunk_size", "sc_max_each_post_bytes", "sc_min_posts_interval_ms",
    "sc_stream_up_server_secs", "sc_max_buffered_posts", "server_max_header_bytes",
};

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool has_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  return obj && json_object_object_get_ex(obj, key, &v);
}

bool is_type(json_object *v, json_type t) { return v && json_object_get_type(v) == t; }

std::string_view str_of(json_object *v) {
  return std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

void set_string(json_object *obj, const char *key, std::string_view value) {
  json_object_object_add(obj, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

// Clean, lower-case and read "_" as "-".
std::string choice_key(std::string_view text) {
  std::string v(text);
  proxy_field_clean(&v);
  ascii_lower_inplace(&v);
  for (char &c : v)
    if (c == '_') c = '-';
  return v;
}

using choice_fn = const char *(*)(std::string_view);

const char *norm_padding_placement(std::string_view t) {
  std::string k = choice_key(t);
  if (k == "cookie") return "cookie";
  if (k == "header") return "header";
  if (k == "query") return "query";
  if (k == "queryinheader" || k == "query-in-header") return "queryInHeader";
  return nullptr;
}

const char *norm_padding_method(std::string_view t) {
  std::string k = choice_key(t);
  if (k == "repeat-x") return "repeat-x";
  if (k == "tokenish") return "tokenish";
  return nullptr;
}

const char *norm_placement(std::string_view t) {
  std::string k = choice_key(t);
  for (const char *c : {"path", "cookie", "header", "query"})
    if (k == c) return c;
  return nullptr;
}

const char *norm_uplink_placement(std::string_view t) {
  std::string k = choice_key(t);
  for (const char *c : {"auto", "body", "cookie", "header"})
    if (k == c) return c;
  return nullptr;
}

bool check_string(json_object *c, const char *key) {
  if (!has_member(c, key)) return true;
  json_object *v = member(c, key);
  if (!is_type(v, json_type_string)) {
    xhttp_set_error("field '%s' must be string (got %s)", key, xhttp_json_value_preview(v).c_str());
    return false;
  }
  if (json_object_get_string_len(v) == 0) json_object_object_del(c, key);
  return true;
}

bool check_string_default(json_object *c, const char *key, const char *def, bool defaults) {
  if (!check_string(c, key)) return false;
  if (!has_member(c, key) && defaults && def) set_string(c, key, def);
  return true;
}

bool check_bool(json_object *c, const char *key) {
  if (!has_member(c, key)) return true;
  json_object *v = member(c, key);
  if (!is_type(v, json_type_boolean)) {
    xhttp_set_error("field '%s' must be boolean (got %s)", key, xhttp_json_value_preview(v).c_str());
    return false;
  }
  return true;
}

bool check_enum(json_object *c, const char *key, choice_fn norm, const char *def, bool defaults) {
  if (!has_member(c, key)) {
    if (defaults && def) set_string(c, key, def);
    return true;
  }
  json_object *v = member(c, key);
  if (!is_type(v, json_type_string)) {
    xhttp_set_error("field '%s' must be string (got %s)", key, xhttp_json_value_preview(v).c_str());
    return false;
  }
  if (json_object_get_string_len(v) == 0) {
    if (def)
      set_string(c, key, def);
    else
      json_object_object_del(c, key);
    return true;
  }
  const char *canon = norm(str_of(v));
  if (!canon) {
    xhttp_set_error("field '%s' has unsupported value (%s)", key, xhttp_json_value_preview(v).c_str());
    return false;
  }
  set_string(c, key, canon);
  return true;
}

bool check_range(json_object *c, const char *key, const char *def, bool defaults) {
  if (has_member(c, key)) {
    json_object *v = member(c, key);
    proxy_int_range r = proxy_json_parse_int_range(v);
    if (!r.valid) {
      xhttp_set_error("field '%s' has invalid range/integer value (%s)", key, xhttp_json_value_preview(v).c_str());
      return false;
    }
    if (r.zero) {
      json_object_object_del(c, key);
    } else if (r.from == r.to) {
      json_object_object_add(c, key, json_object_new_int64(r.from));
    } else {
      std::string text = std::to_string(r.from) + "-" + std::to_string(r.to);
      set_string(c, key, text);
    }
  }
  if (!has_member(c, key) && defaults && def) set_string(c, key, def);
  return true;
}

bool check_nonneg_int(json_object *c, const char *key) {
  if (!has_member(c, key)) return true;
  json_object *v = member(c, key);
  int64_t n = 0;
  if (!proxy_json_get_int64(v, &n)) {
    xhttp_set_error("field '%s' is not a valid integer (%s)", key, xhttp_json_value_preview(v).c_str());
    return false;
  }
  if (n < 0) {
    xhttp_set_error("field '%s' must be non-negative", key);
    return false;
  }
  json_object_object_add(c, key, json_object_new_int64(n));
  return true;
}

// A range member that is present and valid and not zero.
bool nonzero_range(json_object *c, const char *key) {
  if (!has_member(c, key)) return false;
  proxy_int_range r = proxy_json_parse_int_range(member(c, key));
  return r.valid && !r.zero;
}

bool nonzero_count(json_object *c, const char *key) {
  int64_t n = 0;
  return has_member(c, key) && proxy_json_get_int64(member(c, key), &n) && n > 0;
}

const struct {
  const char *legacy;
  const char *canonical;
} kAliases[] = {
    {"download_settings", "download"},   {"splithttp_settings", "xhttp_settings"},
    {"uplink_method", "uplink_http_method"}, {"reuse_settings", "xmux"},
    {"max_reuse_times", "c_max_reuse_times"}, {"session_id_placement", "session_placement"},
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

json_ptr normalize_keys(json_object *value, bool keep_keys, int depth) {
  if (depth > kMaxDepth) return nullptr;
  if (!value) return nullptr;
  json_type t = json_object_get_type(value);
  if (t == json_type_object) {
    json_ptr out(json_object_new_object());
    std::vector<std::string> aliased_keys;
    json_object_object_foreach(value, key, member_value) {
      bool aliased = false;
      std::string k = keep_keys ? std::string(key) : xhttp_extra_normalize_key(key, &aliased);
      if (k.empty()) k = key;
      bool child_keep = std::strcmp(key, "headers") == 0 || k == "headers";
      json_ptr child;
      if (member_value) {
        child = normalize_keys(member_value, child_keep, depth + 1);
        if (!child) return nullptr;
      }
      if (has_member(out.get(), k.c_str()) && aliased) continue;
      json_object_object_add(out.get(), k.c_str(), child.release());
    }
    return out;
  }
  if (t == json_type_array) {
    json_ptr out(json_object_new_array());
    size_t n = json_object_array_length(value);
    for (size_t i = 0; i < n; ++i) {
      json_object *e = json_object_array_get_idx(value, i);
      json_ptr child;
      if (e) {
        child = normalize_keys(e, false, depth + 1);
        if (!child) return nullptr;
      }
      json_object_array_add(out.get(), child.release());
    }
    return out;
  }
  return json_deep_copy(value);
}

bool extra_mode_of_record(const ProxyConfig *record, const char **mode) {
  *mode = nullptr;
  if (!record->xhttp->mode.value.empty()) *mode = xhttp_mode_normalize(record->xhttp->mode.value);
  return true;
}

}  // namespace

// ---- error text ------------------------------------------------------------

const char *xhttp_error_text() { return t_xhttp_error.c_str(); }

void xhttp_set_error(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) buf[0] = '\0';
  std::string_view text(buf);
  t_xhttp_error.assign(text.substr(0, utf8_cut_length(text, kErrorMax)));
}

void xhttp_clear_error() { t_xhttp_error.clear(); }

std::string xhttp_json_compact(json_object *value) {
  if (!value) return "null";
  const char *s = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  return s ? s : "";
}

std::string xhttp_json_value_preview(json_object *value) {
  if (!value) return {};
  return proxy_log_sanitize(xhttp_json_compact(value), 96);
}

// ---- keys ------------------------------------------------------------------

std::string xhttp_extra_normalize_key(std::string_view key, bool *aliased) {
  if (aliased) *aliased = false;
  std::string out;
  out.reserve(key.size() + 4);
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (is_upper(c)) {
      if (i > 0 && !out.empty() && out.back() != '_') {
        char prev = key[i - 1];
        char next = i + 1 < key.size() ? key[i + 1] : '\0';
        if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && is_lower(next))) out.push_back('_');
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c == '-' ? '_' : c);
    }
  }
  for (const auto &a : kAliases) {
    if (out == a.legacy) {
      if (aliased) *aliased = true;
      return a.canonical;
    }
  }
  return out;
}

json_ptr xhttp_extra_normalize_keys(json_object *value, bool keep_keys) { return normalize_keys(value, keep_keys, 0); }

json_ptr xhttp_extra_parse_text(const char *text) {
  if (!text || !*text) return json_ptr(json_object_new_object());
  link_count_fields(2 * strlen(text));  // the estimate and the parse
  json_ptr parsed = json_parse_strict(text);
  if (!parsed || !is_type(parsed.get(), json_type_object)) {
    parsed = xhttp_extra_lenient_parse(text);
    if (!parsed || !is_type(parsed.get(), json_type_object)) {
      std::string preview = proxy_log_sanitize(text, 128);
      xhttp_set_error("xhttp extra is not a valid JSON object (preview: %s)",
                      preview.empty() ? "(empty)" : preview.c_str());
      return nullptr;
    }
  }
  json_ptr normalised = xhttp_extra_normalize_keys(parsed.get(), false);
  if (!normalised || !is_type(normalised.get(), json_type_object)) {
    if (t_xhttp_error.empty()) xhttp_set_error("xhttp extra normalization failed");
    return nullptr;
  }
  return normalised;
}

const char *xhttp_mode_normalize(std::string_view text) {
  std::string k = choice_key(text);
  for (const char *m : {"auto", "packet-up", "stream-up", "stream-one"})
    if (k == m) return m;
  return nullptr;
}

int xhttp_container_mode(json_object *container, const char *handed_mode, const char **mode) {
  const char *own = nullptr;
  if (has_member(container, "mode")) {
    json_object *v = member(container, "mode");
    if (!is_type(v, json_type_string)) {
      xhttp_set_error("field 'mode' must be string (got %s)", xhttp_json_value_preview(v).c_str());
      return 0;
    }
    if (json_object_get_string_len(v) == 0) {
      json_object_object_del(container, "mode");
    } else {
      own = xhttp_mode_normalize(str_of(v));
      if (!own) {
        xhttp_set_error("field 'mode' has unsupported value (%s)", xhttp_json_value_preview(v).c_str());
        return 0;
      }
      set_string(container, "mode", own);
    }
  }
  if (mode) *mode = own ? own : handed_mode ? handed_mode : "auto";
  return 1;
}

// ---- container and download ------------------------------------------------

namespace {

bool headers_valid(json_object *c) {
  json_object *h = member(c, "headers");
  bool ok = is_type(h, json_type_object);
  if (ok) {
    json_object_object_foreach(h, hk, hv) {
      (void)hv;
      if (text_equals_nocase_nonempty(hk, "host")) ok = false;
    }
  }
  if (!ok) {
    xhttp_set_error("field 'headers' must be object and cannot contain a 'Host' key");
    return false;
  }
  return true;
}

// sing-box refuses a zero post size in the modes that post.
bool singbox_post_bytes_valid(json_object *c, std::string_view m) {
  json_object *v = member(c, "sc_max_each_post_bytes");
  bool blank = is_type(v, json_type_string) && text_trim_space_view(str_of(v)).empty();
  if (!blank) {
    proxy_int_range r = proxy_json_parse_int_range(v);
    if (r.valid && r.zero) {
      xhttp_set_error("field 'sc_max_each_post_bytes' must be greater than 0 for mode 'auto'/'packet-up'");
      return false;
    }
  }
  return true;
}

bool padding_and_placement_valid(json_object *c, bool defaults) {
  if (!check_range(c, "x_padding_bytes", "100-1000", defaults)) return false;
  for (const char *k : {"x_padding_obfs_mode", "no_grpc_header", "no_sse_header"})
    if (!check_bool(c, k)) return false;
  if (!check_string_default(c, "x_padding_key", "x_padding", defaults)) return false;
  if (!check_string_default(c, "x_padding_header", "X-Padding", defaults)) return false;
  if (!check_enum(c, "x_padding_placement", norm_padding_placement, "queryInHeader", defaults)) return false;
  if (!check_enum(c, "x_padding_method", norm_padding_method, "repeat-x", defaults)) return false;
  if (!check_enum(c, "session_placement", norm_placement, "path", defaults)) return false;
  if (!check_enum(c, "seq_placement", norm_placement, "path", defaults)) return false;
  if (!check_enum(c, "uplink_data_placement", norm_uplink_placement, "auto", defaults)) return false;
  for (const char *k : {"session_key", "seq_key", "uplink_data_key"})
    if (!check_string(c, k)) return false;

  return true;
}

bool uplink_method_valid(json_object *c, std::string_view m, bool defaults, bool strict) {
  if (has_member(c, "uplink_http_method")) {
    json_object *v = member(c, "uplink_http_method");
    if (!is_type(v, json_type_string)) return false;
    std::string method(str_of(v));
    proxy_field_clean(&method);
    ascii_upper_inplace(&method);
    if (strict && method == "GET" && m != "packet-up") {
      xhttp_set_error("field 'uplink_http_method=GET' requires mode 'packet-up'");
      return false;
    }
    if (method.empty())
      json_object_object_del(c, "uplink_http_method");
    else
      set_string(c, "uplink_http_method", method);
  }
  if (defaults && !has_member(c, "uplink_http_method")) set_string(c, "uplink_http_method", "POST");
  return true;
}

bool uplink_data_placement_valid(json_object *c, std::string_view m) {
  json_object *v = member(c, "uplink_data_placement");
  if (is_type(v, json_type_string)) {
    std::string_view p = str_of(v);
    if ((p == "cookie" || p == "header") && m != "packet-up") {
      xhttp_set_error("field 'uplink_data_placement' uses cookie/header and requires mode 'packet-up'");
      return false;
    }
  }
  return true;
}

// A placement other than the neutral one needs a key; the default key follows the placement.
void fill_default_placement_keys(json_object *c) {
  auto key_missing = [&](const char *key) {
    json_object *v = member(c, key);
    return !has_member(c, key) || (is_type(v, json_type_string) && json_object_get_string_len(v) == 0);
  };
  json_object *sp = member(c, "session_placement");
  if (is_type(sp, json_type_string) && str_of(sp) != "path" && key_missing("session_key")) {
    std::string_view p = str_of(sp);
    if (p == "header") set_string(c, "session_key", "X-Session");
    else if (p == "cookie" || p == "query") set_string(c, "session_key", "x_session");
  }
  json_object *qp = member(c, "seq_placement");
  if (is_type(qp, json_type_string) && str_of(qp) != "path" && key_missing("seq_key")) {
    std::string_view p = str_of(qp);
    if (p == "header") set_string(c, "seq_key", "X-Seq");
    else if (p == "cookie" || p == "query") set_string(c, "seq_key", "x_seq");
  }
  json_object *up = member(c, "uplink_data_placement");
  if (is_type(up, json_type_string) && str_of(up) != "body" && key_missing("uplink_data_key")) {
    std::string_view p = str_of(up);
    if (p == "cookie") set_string(c, "uplink_data_key", "x_data");
    else if (p == "auto" || p == "header") set_string(c, "uplink_data_key", "X-Data");
  }
}

bool counts_valid(json_object *c) {
  for (const char *k : {"uplink_chunk_size", "sc_max_each_post_bytes", "sc_min_posts_interval_ms",
                        "sc_stream_up_server_secs"})
    if (!check_range(c, k, nullptr, false)) return false;
  for (const char *k : {"sc_max_buffered_posts", "server_max_header_bytes"})
    if (!check_nonneg_int(c, k)) return false;
  return true;
}

bool xmux_valid(json_object *c, bool singbox) {
  json_object *x = member(c, "xmux");
  if (!is_type(x, json_type_object)) {
    xhttp_set_error("field 'xmux' must be object (got %s)", xhttp_json_value_preview(x).c_str());
    return false;
  }
  for (const char *k : {"max_concurrency", "c_max_reuse_times", "h_max_request_times", "h_max_reusable_secs"})
    if (!check_range(x, k, nullptr, false)) return false;
  if (!check_nonneg_int(x, "h_keep_alive_period")) return false;
  if (singbox) {
    if (!check_nonneg_int(x, "max_connections")) return false;
    int64_t n = 0;
    if (has_member(x, "max_connections") && proxy_json_get_int64(member(x, "max_connections"), &n) && n == 0)
      json_object_object_del(x, "max_connections");
  } else if (!check_range(x, "max_connections", nullptr, false)) {
    return false;
  }
  bool conns = singbox ? nonzero_count(x, "max_connections") : nonzero_range(x, "max_connections");
  if (conns && nonzero_range(x, "max_concurrency")) {
    xhttp_set_error("fields 'xmux.max_connections' and 'xmux.max_concurrency' cannot both be set");
    return false;
  }
  if (json_object_object_length(x) == 0) json_object_object_del(c, "xmux");
  return true;
}

}  // namespace

int xhttp_container_validate(json_object *c, const char *mode, bool singbox, bool defaults, bool strict) {
  if (!is_type(c, json_type_object)) {
    xhttp_set_error("xhttp extra container must be object (got %s)", xhttp_json_value_preview(c).c_str());
    return 0;
  }
  std::string_view m = mode ? mode : "auto";
  if (has_member(c, "headers") && !headers_valid(c)) return 0;
  if (singbox && (m == "auto" || m == "packet-up") && has_member(c, "sc_max_each_post_bytes") &&
      !singbox_post_bytes_valid(c, m))
    return 0;
  if (!padding_and_placement_valid(c, defaults) || !uplink_method_valid(c, m, defaults, strict)) return 0;
  if (strict && has_member(c, "uplink_data_placement") && !uplink_data_placement_valid(c, m)) return 0;
  if (defaults) fill_default_placement_keys(c);
  if (!counts_valid(c)) return 0;
  if (has_member(c, "xmux") && !xmux_valid(c, singbox)) return 0;
  return 1;
}

int xhttp_download_block_valid(json_object *value, json_object **settings) {
  if (settings) *settings = nullptr;
  if (!is_type(value, json_type_object)) return 0;
  json_object *network = member(value, "network");
  if (!is_type(network, json_type_string)) return 0;
  std::string_view n = str_of(network);
  if (n != "xhttp" && n != "splithttp") return 0;
  json_object *xs = member(value, "xhttp_settings");
  if (!is_type(xs, json_type_object)) return 0;
  bool ok = true;
  json_object_object_foreach(value, key, v) {
    std::string_view k(key);
    if (!v) {
      ok = false;
      break;
    }
    if (k == "address") {
      if (!is_type(v, json_type_string) && !is_type(v, json_type_object)) ok = false;
    } else if (k == "port") {
      int32_t p = 0;
      if (is_type(v, json_type_int) || is_type(v, json_type_string)) {
        if (!proxy_json_positive_int(v, &p) || p > 65535) ok = false;
      } else {
        ok = false;
      }
    } else if (k == "security") {
      if (!is_type(v, json_type_string)) ok = false;
    } else if (text_list_contains(k, {"finalmask", "tls_settings", "utls_settings", "reality_settings", "sockopt",
                                      "raw_settings", "tcp_settings", "kcp_settings", "grpc_settings",
                                      "ws_settings", "http_settings", "httpupgrade_settings", "quic_settings",
                                      "ds_settings", "gun_settings", "meek_settings", "hy2_settings",
                                      "hysteria_settings", "mekya_settings"})) {
      if (!is_type(v, json_type_object)) ok = false;
    }
    if (!ok) break;
  }
  if (!ok) return 0;
  if (settings) *settings = xs;
  return 1;
}

int xhttp_download_validate(json_object *extra, const char *mode, bool singbox, bool defaults, bool strict) {
  if (!has_member(extra, "download")) return 1;
  json_object *d = member(extra, "download");
  if (!is_type(d, json_type_object)) {
    xhttp_set_error("field 'download' must be object (got %s)", xhttp_json_value_preview(d).c_str());
    return 0;
  }
  if (strict && mode && std::string_view(mode) == "stream-one") {
    xhttp_set_error("field 'download' is incompatible with mode 'stream-one'");
    return 0;
  }
  json_object *inner = nullptr;
  if (!xhttp_download_block_valid(d, &inner)) {
    const char *dm = nullptr;
    if (!xhttp_container_mode(d, mode, &dm)) return 0;
    return xhttp_container_validate(d, dm, singbox, defaults, strict);
  }
  json_object *network = member(d, "network");
  std::string_view n = is_type(network, json_type_string) ? str_of(network) : std::string_view();
  if (n != "xhttp" && n != "splithttp") {
    xhttp_set_error("field 'download.network' has unsupported value (%s)", xhttp_json_value_preview(network).c_str());
    return 0;
  }
  const char *im = nullptr;
  if (!xhttp_container_mode(inner, mode, &im)) return 0;
  if (!xhttp_container_validate(inner, im, singbox, defaults, strict)) return 0;
  if (singbox) {
    json_object_object_foreach(d, key, v) {
      (void)v;
      if (std::strcmp(key, "network") != 0 && std::strcmp(key, "xhttp_settings") != 0) {
        xhttp_set_error("field 'download' wrapper contains keys unsupported by native sing-box");
        return 0;
      }
    }
    json_object_get(inner);
    json_object_object_add(extra, "download", inner);
  }
  return 1;
}

// ---- entry points ----------------------------------------------------------

json_ptr xhttp_extra_begin(const ProxyConfig *record, json_ptr *extra, const char **mode) {
  xhttp_clear_error();
  if (extra) extra->reset();
  if (mode) *mode = nullptr;
  if (!record || record->transport.value != "xhttp") {
    xhttp_set_error("transport is not xhttp");
    return nullptr;
  }
  return xhttp_extra_parse_text(record->xhttp->extra.value.c_str());
}

int xhttp_extra_load(const ProxyConfig *record, json_ptr *extra, const char **mode) {
  json_ptr obj = xhttp_extra_begin(record, extra, mode);
  if (!obj) return 0;
  const char *top = nullptr;
  extra_mode_of_record(record, &top);
  if (!record->xhttp->mode.value.empty() && !top) top = "auto";
  const char *effective = nullptr;
  if (!xhttp_container_mode(obj.get(), top, &effective)) return 0;
  if (!xhttp_container_validate(obj.get(), effective, false, false, false)) return 0;
  if (!xhttp_download_validate(obj.get(), effective, false, false, false)) return 0;
  json_object_object_del(obj.get(), "mode");
  if (extra) *extra = std::move(obj);
  if (mode) *mode = effective;
  return 1;
}

int xhttp_extra_prepare(const ProxyConfig *record, json_ptr *extra, const char **mode, bool singbox) {
  json_ptr obj = xhttp_extra_begin(record, extra, mode);
  if (!obj) return 0;
  const char *top = nullptr;
  if (!record->xhttp->mode.value.empty()) {
    top = xhttp_mode_normalize(record->xhttp->mode.value);
    if (!top) {
      xhttp_set_error("top-level xhttp mode has unsupported value");
      return 0;
    }
  }
  bool extra_has_mode = false;
  {
    json_object *m = member(obj.get(), "mode");
    extra_has_mode = is_type(m, json_type_string) && json_object_get_string_len(m) > 0;
  }
  const char *own = nullptr;
  if (!xhttp_container_mode(obj.get(), nullptr, &own)) return 0;
  const char *effective;
  if (extra_has_mode && top) {
    if (std::strcmp(own, top) != 0) {
      xhttp_set_error("top-level xhttp mode conflicts with extra.mode");
      return 0;
    }
    effective = own;
  } else if (extra_has_mode) {
    effective = own;
  } else {
    effective = top ? top : "auto";
  }
  if (!xhttp_container_validate(obj.get(), effective, singbox, singbox, true)) {
    if (t_xhttp_error.empty()) xhttp_set_error("xhttp transport extra normalization failed");
    return 0;
  }
  if (!xhttp_download_validate(obj.get(), effective, singbox, singbox, true)) {
    if (t_xhttp_error.empty()) xhttp_set_error("xhttp download settings are unsupported");
    return 0;
  }
  json_object_object_del(obj.get(), "mode");
  if (extra) *extra = std::move(obj);
  if (mode) *mode = effective;
  return 1;
}

int xhttp_extra_prepare_for_xray(const ProxyConfig *record, json_ptr *extra, const char **mode) {
  return xhttp_extra_prepare(record, extra, mode, false);
}

int xhttp_extra_supported(const ProxyConfig *record, bool singbox) {
  std::string saved = t_xhttp_error;
  json_ptr obj;
  const char *mode = nullptr;
  int ok = xhttp_extra_prepare(record, &obj, &mode, singbox);
  t_xhttp_error = std::move(saved);
  return ok;
}

int xhttp_extra_key_allowed(std::string_view key) {
  for (const char *k : kXhttpExtraKeys)
    if (key == k) return 1;
  return 0;
}

int vmess_json_collect_xhttp_extra(json_object *vmess, proxy_field<std::string> *extra) {
  if (!vmess || !extra) return 1;
  if (!extra->value.empty() || extra->present()) return 1;
  if (!is_type(vmess, json_type_object)) return 1;
  json_ptr out(json_object_new_object());
  if (!out) return 0;
  int taken = 0;
  json_object_object_foreach(vmess, key, value) {
    if (std::strcmp(key, "mode") == 0 || std::strcmp(key, "extra") == 0) continue;
    std::string k = xhttp_extra_normalize_key(key, nullptr);
    if (!xhttp_extra_key_allowed(k)) continue;
    json_object_object_add(out.get(), key, json_object_get(value));
    ++taken;
  }
  if (taken > 0) extra->value = xhttp_json_compact(out.get());
  return 1;
}

void proxy_extra_text_normalize(std::string *field) {
  if (!field || field->empty()) return;
  link_count_fields(2 * field->size());  // the estimate and the parse
  if (json_parse_object_strict(*field)) return;
  std::string decoded;
  if (base64_decode_lenient(*field, &decoded, field->size() / 4 * 3 + 8) <= 0) return;
  json_ptr obj = xhttp_extra_lenient_parse(decoded);
  if (!obj || !is_type(obj.get(), json_type_object)) return;
  *field = xhttp_json_compact(obj.get());
}
