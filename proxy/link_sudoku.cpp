// sudoku:// links: the Base64URL JSON payload read into Sudoku fields, which
// the Sudoku field source checks and turns into a record.
#include "proxy/link_sudoku.h"

#include "core/json_helpers.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/snell_sudoku_source.h"

#include <string>

namespace {

ProxyConfigPtr fail(const char *message) {
  proxy_parser_set_last_error(message);
  return nullptr;
}

}  // namespace

int sudoku_json_string(json_object *object, const char *key, const char **out, bool required) {
  *out = nullptr;
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, key, &v)) return required ? 0 : 1;
  if (!json_is_plain_string(v)) return 0;
  if (required && json_object_get_string_len(v) == 0) return 0;
  *out = json_object_get_string(v);
  return 1;
}

int sudoku_json_bool(json_object *object, const char *key, bool *out) {
  *out = false;
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, key, &v)) return 1;
  if (!v || json_object_get_type(v) != json_type_boolean) return 0;
  *out = json_object_get_boolean(v);
  return 1;
}

ProxyConfigPtr proxy_parse_sudoku_url(std::string_view link) {
  proxy_parser_set_last_error(nullptr);
  if (!link.starts_with("sudoku://")) return fail("Sudoku URL has an invalid scheme");
  std::string_view payload = link.substr(9);
  size_t hash = payload.find('#');
  std::string_view fragment;
  if (hash != std::string_view::npos) {
    fragment = payload.substr(hash + 1);
    payload = payload.substr(0, hash);
  }
  if (payload.empty() || payload.size() > 65536) return fail("Sudoku URL payload size is invalid");
  std::string decoded;
  if (base64_decode_lenient(payload, &decoded, payload.size() + 1) <= 0)
    return fail("Sudoku URL payload is not valid Base64URL");
  link_count_fields(2 * decoded.size());  // the estimate and the parse
  json_ptr root = json_parse_strict(decoded);
  if (!root || json_object_get_type(root.get()) != json_type_object)
    return fail("Sudoku URL payload is not a JSON object");
  json_object *o = root.get();
  const char *h = nullptr, *k = nullptr, *a = nullptr, *e = nullptr, *t = nullptr, *hm = nullptr, *hh = nullptr,
             *hy = nullptr, *hx = nullptr;
  bool x = false, hd = false, ht = false;
  int port = 0;
  bool ok = sudoku_json_string(o, "h", &h, true);
  if (ok) {
    json_object *p = nullptr;
    ok = json_object_object_get_ex(o, "p", &p) && p && json_object_get_type(p) == json_type_int;
    if (ok) {
      int64_t n = json_object_get_int64(p);
      ok = n >= 1 && n <= 65535;
      port = static_cast<int>(n);
    }
  }
  ok = ok && sudoku_json_string(o, "k", &k, true) && sudoku_json_string(o, "a", &a, false) &&
       sudoku_json_string(o, "e", &e, false) && sudoku_json_string(o, "t", &t, false) &&
       sudoku_json_string(o, "hm", &hm, false) && sudoku_json_string(o, "hh", &hh, false) &&
       sudoku_json_string(o, "hy", &hy, false) && sudoku_json_string(o, "hx", &hx, false) &&
       sudoku_json_bool(o, "x", &x) && sudoku_json_bool(o, "hd", &hd) && sudoku_json_bool(o, "ht", &ht);
  if (!ok) return fail("Sudoku URL payload contains invalid field types");
  std::string tables;
  json_object *ts = nullptr;
  if (json_object_object_get_ex(o, "ts", &ts)) {
    if (!ts || json_object_get_type(ts) != json_type_array) return fail("Sudoku URL custom table rotation is invalid");
    size_t n = json_object_array_length(ts);
    for (size_t i = 0; i < n; ++i) {
      json_object *item = json_object_array_get_idx(ts, i);
      if (!json_is_plain_string(item) || !sudoku_custom_table_valid(json_object_get_string(item)))
        return fail("Sudoku URL custom table rotation is invalid");
      if (!tables.empty()) tables += ',';
      tables += json_object_get_string(item);
    }
  }
  std::string name = fragment.empty() ? std::string() : proxy_percent_decode(fragment, false);
  if (name.empty()) name = "Sudoku";
  auto sv = [](const char *s, const char *def) { return std::string_view(s && *s ? s : def ? def : ""); };
  SudokuFields f;
  f.name = name;
  f.server = h;
  f.port = port;
  f.key = k;
  f.aead_method = sv(e, "none");
  f.padding_min = 5;
  f.padding_max = 15;
  f.table_type = sv(a, "prefer_entropy");
  f.pure_downlink = !x;
  f.custom_table = sv(t, nullptr);
  f.custom_tables = tables;
  f.http_mask = !hd;
  f.http_mask_mode = sv(hm, "legacy");
  f.http_mask_tls = ht;
  f.http_mask_host = sv(hh, nullptr);
  f.path_root = sv(hy, nullptr);
  f.multiplex = sv(hx, "off");
  std::string error;
  return sudoku_fields_to_proxy(f, &error);
}
