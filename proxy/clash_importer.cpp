// The Clash YAML importer: walks the libyaml event stream of a document and
// reads the mappings of its root `proxies` sequence into proxy records.
#include "proxy/clash_importer.h"

#include <yaml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/ascii_case.h"
#include "core/error_codes.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"
#include "platform/function_ref.h"
#include "platform/json_ptr.h"
#include "platform/work_count.h"
#include "proxy/import_finalise.h"
#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/snell_sudoku_source.h"

namespace {

constexpr const char *kModule = "clash_parser";
constexpr size_t kKeyMax = 127;
constexpr size_t kPluginPairsMax = 8;
constexpr size_t kPluginValueMax = 127;
constexpr size_t kPluginOptsMax = 511;
// Real subscriptions nest a few levels (root, list, proxy, options,
// headers, a header's values) and declare no directives. libyaml's scanner
// spends time on every token in proportion to the collections open around
// it, and checks each %TAG directive against the ones before it: bounds far
// above real documents keep both linear in the text.
constexpr int kNestingMax = 32;
constexpr size_t kDirectivesMax = 64;

// Whether a line begins at `at`: at the start, or after any break libyaml
// knows (LF, CR, and the whole UTF-8 sequences of NEL, LS and PS). The last
// bytes of those sequences end ordinary letters too ("х" is D1 85).
bool line_starts_at(std::string_view text, size_t at) {
  if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return true;
  const std::string_view before = text.substr(0, at);
  return before.ends_with("\xC2\x85") || before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9");
}

// The "%" signs that begin a line, the only ones libyaml can read as
// directives, counted up to one past kDirectivesMax.
size_t directive_lines(std::string_view text) {
  size_t count = 0, i = 0;
  for (; i < text.size() && count <= kDirectivesMax; i++)
    if (text[i] == '%' && line_starts_at(text, i)) count++;
  work_count(work_reader::subscription, i);
  return count;
}

bool true_word(std::string_view v) {
  return ascii_ci_equals(v, "true") || ascii_ci_equals(v, "yes") || ascii_ci_equals(v, "on") || v == "1";
}

// 1 on, 0 off, -1 not a boolean word.
int boolean_word(std::string_view v) {
  if (true_word(v)) return 1;
  if (ascii_ci_equals(v, "false") || ascii_ci_equals(v, "no") || ascii_ci_equals(v, "off") || v == "0") return 0;
  return -1;
}

// strtoll's reading of the start of a text: white space, a sign, digits.
struct decimal_read {
  long long value = 0;
  size_t end = 0;  // past the digits; 0 when there were none
  bool overflow = false;
};

decimal_read read_decimal(std::string_view v) {
  decimal_read d;
  size_t i = 0;
  while (i < v.size() && strchr(" \t\n\v\f\r", v[i]) && v[i] != '\0') i++;
  bool negative = i < v.size() && v[i] == '-';
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) i++;
  const unsigned long long limit = negative ? 1ULL + LLONG_MAX : LLONG_MAX;
  unsigned long long n = 0;
  const size_t first = i;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
    unsigned digit = unsigned(v[i] - '0');
    if (n > (limit - digit) / 10) d.overflow = true;
    else n = n * 10 + digit;
  }
  if (i == first) return d;
  d.end = i;
  d.value = negative ? (n == limit ? LLONG_MIN : -static_cast<long long>(n)) : static_cast<long long>(n);
  return d;
}

// A signed decimal from the start (after white space) up to the first
// non-digit; out of int32 range clamps to 0 (refused later as no port).
int32_t leading_int(std::string_view v) {
  decimal_read d = read_decimal(v);
  if (d.overflow || d.value > INT32_MAX || d.value < INT32_MIN) return 0;
  return int32_t(d.value);
}

// The whole text is a decimal number within [lo, hi].
bool whole_int(std::string_view v, long lo, long hi, long *out) {
  decimal_read d = read_decimal(v);
  bool whole = d.end == v.size() || v[d.end] == '\0';
  if (d.end == 0 || !whole || d.overflow || d.value < lo || d.value > hi) return false;
  *out = long(d.value);
  return true;
}

struct yaml_event_owner {
  yaml_event_t event{};
  bool live = false;
  ~yaml_event_owner() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

class clash_walk {
 public:
  clash_walk(std::vector<ProxyConfigPtr> *out, size_t max, clash_parser_filter_fn filter, void *ctx, size_t *validated)
      : out_(out), max_(max), filter_(filter), ctx_(ctx), validated_(validated) {}
  ~clash_walk() {
    if (ready_) yaml_parser_delete(&parser_);
  }

  // 0 done, -1 failed (no_memory() tells a refusal of memory apart).
  int run(const char *text) {
    if (!yaml_parser_initialize(&parser_)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to initialize YAML parser");
      no_memory_ = parser_.error == YAML_MEMORY_ERROR;
      return -1;
    }
    ready_ = true;
    size_t length = strlen(text);
    // libyaml reads the text once more; what it does inside is its own.
    work_count(work_reader::subscription, 2 * length);
    if (directive_lines(std::string_view(text, length)) > kDirectivesMax) {
      logger_log(LOG_LEVEL_WARN, kModule, "YAML document declares more than %zu directives", kDirectivesMax);
      return -1;
    }
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text), length);
    for (;;) {
      yaml_event_owner ev;
      if (!next(ev)) return -1;
      yaml_event_type_t type = ev.event.type;
      if (type == YAML_STREAM_END_EVENT) return finish();
      if (type == YAML_MAPPING_START_EVENT) return walk_root();
      if (type == YAML_SEQUENCE_START_EVENT && !skip_rest(1)) return -1;
    }
  }

  bool no_memory() const { return no_memory_; }

 private:
  bool next(yaml_event_owner &ev) {
    if (!yaml_parser_parse(&parser_, &ev.event)) {
      size_t line = size_t(parser_.problem_mark.line) + 1;
      if (parser_.error == YAML_MEMORY_ERROR) {
        no_memory_ = true;
        logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory to parse YAML at line %zu", line);
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "YAML parse error at line %zu: %s", line,
                   parser_.problem ? parser_.problem : "unknown");
      }
      return false;
    }
    ev.live = true;
    // An event, and the scalar the walk may compare or copy.
    work_count(work_reader::clash_events, 1 + (ev.event.type == YAML_SCALAR_EVENT ? ev.event.data.scalar.length : 0));
    if (is_end(ev.event.type)) depth_--;
    if (is_start(ev.event.type) && ++depth_ > kNestingMax) {
      logger_log(LOG_LEVEL_WARN, kModule, "YAML nests deeper than %d levels at line %zu", kNestingMax,
                 size_t(ev.event.start_mark.line) + 1);
      return false;
    }
    return true;
  }

  // The scalar where libyaml holds it, NUL-terminated there: keys are
  // compared and numbers read in place; only values a record keeps are
  // copied, once, with their memory asked for.
  static std::string_view scalar(const yaml_event_t &e) {
    return {reinterpret_cast<const char *>(e.data.scalar.value), e.data.scalar.length};
  }

  // A key as it is compared: its first kKeyMax characters.
  static std::string_view key_of(const yaml_event_t &e) {
    return e.type == YAML_SCALAR_EVENT ? scalar(e).substr(0, kKeyMax) : std::string_view();
  }

  // Fails the import as a refusal of memory; false. `bytes` 0: what was
  // refused has no size of its own (a JSON value made).
  bool refuse(const char *what, size_t bytes) {
    no_memory_ = true;
    if (bytes)
      logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for %s (%zu bytes)", what, bytes);
    else
      logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for %s", what);
    return false;
  }

  // The text value replaces the field's; false when its memory was refused.
  bool hold(std::string *field, std::string_view v) {
    field->clear();
    if (!alloc_try_reserve(field, v.size())) return refuse("a YAML value", v.size());
    field->assign(v);
    return true;
  }

  // The value up to its first NUL, with its state: empty, or set.
  bool hold_state(proxy_field<std::string> &field, std::string_view v) {
    v = v.substr(0, v.find('\0'));
    if (v.empty()) {
      field = {std::string(), proxy_field_state::empty};
      return true;
    }
    if (!hold(&field.value, v)) return false;
    field.state = proxy_field_state::set;
    return true;
  }

  bool append(std::string *joined, std::string_view v) {
    return alloc_try_append(joined, v.data(), v.size()) || refuse("a YAML list", joined->size() + v.size());
  }

  static bool is_start(yaml_event_type_t t) { return t == YAML_MAPPING_START_EVENT || t == YAML_SEQUENCE_START_EVENT; }
  static bool is_end(yaml_event_type_t t) { return t == YAML_MAPPING_END_EVENT || t == YAML_SEQUENCE_END_EVENT; }

  // Consumes events until `depth` open structures are closed.
  bool skip_rest(int depth) {
    while (depth > 0) {
      yaml_event_owner ev;
      if (!next(ev)) return false;
      if (is_start(ev.event.type)) depth++;
      if (is_end(ev.event.type)) depth--;
      if (ev.event.type == YAML_STREAM_END_EVENT) return true;
    }
    return true;
  }

  // Every item of the sequence just opened that is not itself a structure
  // (those are passed over), in order; false when the document failed or
  // `each` did.
  bool each_item(function_ref<bool(const yaml_event_t &)> each) {
    for (;;) {
      yaml_event_owner item;
      if (!next(item)) return false;
      yaml_event_type_t t = item.event.type;
      if (t == YAML_SEQUENCE_END_EVENT || t == YAML_STREAM_END_EVENT) return true;
      if (is_start(t)) {
        if (!skip_rest(1)) return false;
        continue;
      }
      if (!each(item.event)) return false;
    }
  }

  // The root mapping: only its `proxies` sequence is read. 0 or -1.
  int walk_root() {
    for (;;) {
      yaml_event_owner key;
      if (!next(key)) return -1;
      if (key.event.type == YAML_MAPPING_END_EVENT || key.event.type == YAML_STREAM_END_EVENT) return finish();
      bool proxies = key.event.type == YAML_SCALAR_EVENT && scalar(key.event) == "proxies";
      if (is_start(key.event.type) && !skip_rest(1)) return -1;
      yaml_event_owner value;
      if (!next(value)) return -1;
      if (value.event.type == YAML_MAPPING_END_EVENT) return finish();
      if (proxies && value.event.type == YAML_SEQUENCE_START_EVENT) return walk_list() ? finish() : -1;
      if (is_start(value.event.type) && !skip_rest(1)) return -1;
    }
  }

  int finish() {
    logger_log(LOG_LEVEL_INFO, kModule, "Parsed %zu proxies from Clash YAML", out_->size());
    if (out_->empty() && (!validated_ || *validated_ == 0)) return -1;
    return 0;
  }

  bool walk_list() {
    for (;;) {
      yaml_event_owner ev;
      if (!next(ev)) return false;
      yaml_event_type_t t = ev.event.type;
      if (t == YAML_SEQUENCE_END_EVENT || t == YAML_STREAM_END_EVENT) return true;
      if (t == YAML_SEQUENCE_START_EVENT) {
        // A nested sequence is passed over whole; only its end would
        // otherwise end the list early.
        if (!skip_rest(1)) return false;
        continue;
      }
      if (t != YAML_MAPPING_START_EVENT) continue;
      if (out_->size() >= max_) {
        logger_log(LOG_LEVEL_WARN, kModule, "Proxy limit reached (%zu)", max_);
        return true;
      }
      int rc = walk_proxy();
      if (rc < 0) return false;
    }
  }

  struct proxy_state {
    ProxyConfigPtr record;
    bool skip = false;
  };

  // 0 done, -1 failed (the whole import).
  int walk_proxy() {
    proxy_state p;
    p.record = proxy_config_new();
    if (!p.record) {
      refuse("a proxy record", sizeof(ProxyConfig));
      return -1;
    }
    ProxyConfig &r = *p.record;
    r.protocol->sudoku_padding_min = 10;
    r.protocol->sudoku_padding_max = 30;
    r.protocol->sudoku_enable_pure_downlink = true;
    r.protocol->sudoku_http_mask_enabled = true;
    for (;;) {
      yaml_event_owner key;
      if (!next(key)) return -1;
      yaml_event_type_t kt = key.event.type;
      if (kt == YAML_MAPPING_END_EVENT) break;
      if (kt == YAML_STREAM_END_EVENT) return 0;
      std::string_view name = key_of(key.event);
      if (is_start(kt) && !skip_rest(1)) return -1;
      yaml_event_owner value;
      if (!next(value)) return -1;
      yaml_event_type_t vt = value.event.type;
      if (vt == YAML_MAPPING_END_EVENT) break;
      if (p.skip) {
        if (is_start(vt) && !skip_rest(1)) return -1;
        continue;
      }
      if (vt == YAML_SCALAR_EVENT) {
        if (!apply_scalar(p, name, scalar(value.event))) p.skip = true;
      } else if (vt == YAML_MAPPING_START_EVENT) {
        if (!apply_block(r, name)) return -1;
      } else if (vt == YAML_SEQUENCE_START_EVENT) {
        int rc = apply_list(r, name);
        if (rc < 0) return -1;
      }
      if (no_memory_) return -1;
    }
    if (p.skip) return 0;
    close_proxy(std::move(p.record));
    return no_memory_ ? -1 : 0;
  }

  // false: an unsupported type (the rest of the mapping is passed over).
  // A refused copy fails the import through no_memory_.
  bool apply_scalar(proxy_state &p, std::string_view key, std::string_view v) {
    ProxyConfig &r = *p.record;
    auto text = [&](std::string &field) { hold(&field, v); };
    auto text_state = [&](proxy_field<std::string> &field) { hold_state(field, v); };
    auto is = [&](std::initializer_list<const char *> names) {
      for (const char *n : names)
        if (key == n) return true;
      return false;
    };
    long number = 0;
    if (is({"name"})) text(r.name);
    else if (is({"type"})) {
      static const struct {
        const char *word;
        proxy_type_t type;
      } kTypes[] = {{"vless", PROXY_TYPE_VLESS},       {"vmess", PROXY_TYPE_VMESS},     {"trojan", PROXY_TYPE_TROJAN},
                    {"ss", PROXY_TYPE_SHADOWSOCKS},    {"shadowsocks", PROXY_TYPE_SHADOWSOCKS},
                    {"hysteria2", PROXY_TYPE_HYSTERIA2}, {"hy2", PROXY_TYPE_HYSTERIA2}, {"hysteria", PROXY_TYPE_HYSTERIA},
                    {"socks5", PROXY_TYPE_SOCKS5},     {"http", PROXY_TYPE_HTTP},       {"anytls", PROXY_TYPE_ANYTLS},
                    {"tuic", PROXY_TYPE_TUIC},         {"snell", PROXY_TYPE_SNELL},     {"sudoku", PROXY_TYPE_SUDOKU}};
      for (const auto &t : kTypes)
        if (v == t.word) {
          r.type = t.type;
          return true;
        }
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping unsupported type: %s", v.data());
      return false;
    } else if (is({"server"})) text(r.server);
    else if (is({"port"})) r.port = leading_int(v);
    else if (is({"uuid"})) text(r.uuid);
    else if (is({"password", "auth-str", "auth_str", "auth"})) text(r.password);
    else if (is({"psk"})) text(r.protocol->snell_psk);
    else if (is({"key"})) text(r.protocol->sudoku_key);
    else if (is({"username"})) text(r.username);
    else if (is({"cipher", "method"})) text_state(r.cipher);
    else if (is({"alterId"})) r.alter_id = leading_int(v);
    else if (is({"flow"})) text_state(r.extra->flow);
    else if (is({"network"})) text_state(r.transport);
    else if (is({"tls"})) {
      if (true_word(v) && r.security.value != "reality") proxy_config_set_field(r.security, "tls", false);
    } else if (is({"servername", "sni"})) text(r.sni);
    else if (is({"fingerprint", "client-fingerprint"})) text_state(r.tls->fingerprint);
    else if (is({"ech", "ech-config", "ech_config"})) text(r.tls->ech_config);
    else if (is({"skip-cert-verify"})) r.insecure = true_word(v);
    else if (is({"plugin"})) text(r.protocol->ss_plugin);
    else if (is({"obfs"})) text_state(r.hysteria->obfs);
    else if (is({"obfs-password"})) text_state(r.hysteria->obfs_password);
    else if (is({"up"})) {
      r.hysteria->up_mbps.set(leading_int(v));
    } else if (is({"down"})) {
      r.hysteria->down_mbps.set(leading_int(v));
    } else if (is({"ports"})) apply_ports(r, v);
    else if (is({"hop-interval", "hop_interval"})) apply_hop_interval(r, v);
    else if (is({"congestion-controller", "congestion_control"})) text(r.protocol->tuic_congestion_control);
    else if (is({"udp-relay-mode", "udp_relay_mode"})) text(r.protocol->tuic_udp_relay_mode);
    else if (is({"disable-sni", "disable_sni"})) r.disable_sni = true_word(v);
    else if (is({"version"})) {
      if (whole_int(v, 1, 6, &number)) {
        r.protocol->snell_version.set(int32_t(number));
      } else {
        r.protocol->snell_version.state = proxy_field_state::invalid;
      }
    } else if (is({"udp"})) set_bool_state(v, &r.protocol->snell_udp);
    else if (is({"reuse"})) set_bool_state(v, &r.protocol->snell_reuse);
    else if (is({"aead-method", "aead_method"})) text(r.protocol->sudoku_aead_method);
    else if (is({"padding-min", "padding_min"})) r.protocol->sudoku_padding_min = whole_int(v, 0, 100, &number) ? int32_t(number) : -1;
    else if (is({"padding-max", "padding_max"})) r.protocol->sudoku_padding_max = whole_int(v, 0, 100, &number) ? int32_t(number) : -1;
    else if (is({"table-type", "table_type"})) text(r.protocol->sudoku_table_type);
    else if (is({"custom-table", "custom_table"})) text(r.protocol->sudoku_custom_table);
    else if (is({"enable-pure-downlink", "enable_pure_downlink"})) sudoku_bool(r, v, &r.protocol->sudoku_enable_pure_downlink, false);
    else if (is({"http-mask", "http_mask"})) sudoku_bool(r, v, &r.protocol->sudoku_http_mask_enabled, false);
    else if (is({"http-mask-mode", "http_mask_mode"})) text(r.protocol->sudoku_http_mask_mode);
    else if (is({"http-mask-tls", "http_mask_tls"})) sudoku_bool(r, v, &r.protocol->sudoku_http_mask_tls, false);
    else if (is({"http-mask-host", "http_mask_host"})) text(r.protocol->sudoku_http_mask_host);
    else if (is({"path-root", "path_root"})) text(r.protocol->sudoku_http_mask_path_root);
    else if (is({"multiplex", "http-mask-multiplex", "http_mask_multiplex"})) text(r.protocol->sudoku_multiplex);
    else if (is({"packet-encoding"})) text_state(r.extra->packet_encoding);
    else if (is({"alpn"})) text(r.tls->alpn);
    return true;
  }

  static void set_bool_state(std::string_view v, proxy_field<bool> *field) {
    int b = boolean_word(v);
    if (b < 0) {
      field->state = proxy_field_state::invalid;
      return;
    }
    field->set(b == 1);
  }

  // An invalid Sudoku boolean marks the record with padding -1, which the
  // Sudoku check refuses.
  static void sudoku_bool(ProxyConfig &r, std::string_view v, bool *field, bool negate) {
    int b = boolean_word(v);
    if (b < 0) {
      r.protocol->sudoku_padding_min = -1;
      return;
    }
    *field = negate ? b == 0 : b == 1;
  }

  void apply_ports(ProxyConfig &r, std::string_view v) {
    constexpr const char *kBlank = " \t\r\n\v\f";
    work_count(work_reader::clash_events, 4 * v.size());
    r.hysteria->hop_ports.clear();
    size_t i = v.find_first_not_of(kBlank);
    if (i == std::string_view::npos) return;
    if (r.port <= 0) {
      size_t end = v.find_first_of(",- \t\r\n\v\f", i);
      std::string_view first = v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      long n = 0;
      if (first.size() >= 1 && first.size() <= 15 && whole_int(first, 1, 65535, &n)) r.port = int32_t(n);
    }
    if (v.find_first_of(",-") == std::string_view::npos) return;
    std::string_view rest = v;
    if (r.port > 0) {
      std::string prefix = std::to_string(r.port) + ",";
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    }
    size_t s = rest.find_first_not_of(kBlank);
    if (s != std::string_view::npos) hold(&r.hysteria->hop_ports, rest.substr(s));
  }

  static void apply_hop_interval(ProxyConfig &r, std::string_view v) {
    size_t i = v.find_first_not_of(" \t\r\n\v\f");
    if (i == std::string_view::npos || !isdigit(static_cast<unsigned char>(v[i]))) return;
    size_t j = i;
    while (j < v.size() && isdigit(static_cast<unsigned char>(v[j]))) j++;
    if (j - i > 9) return;
    long long n = atoll(std::string(v.substr(i, j - i)).c_str());
    while (j < v.size() && strchr(" \t\r\n\v\f", v[j])) j++;
    long long factor = 1;
    if (j < v.size()) {
      if (j + 1 != v.size()) return;
      char u = v[j];
      if (u == 's' || u == 'S') factor = 1;
      else if (u == 'm' || u == 'M') factor = 60;
      else if (u == 'h' || u == 'H') factor = 3600;
      else return;
    }
    long long seconds = n * factor;
    if (seconds <= 4 || seconds > INT32_MAX) return;
    r.hysteria->hop_interval.value = int32_t(seconds);
    r.hysteria->hop_interval.state = proxy_field_state::set;
  }

  // Mapping values the importer reads; anything else is skipped whole.
  bool apply_block(ProxyConfig &r, std::string_view block) {
    std::vector<std::pair<std::string, std::string>> plugin_pairs;
    bool known = block == "ws-opts" || block == "grpc-opts" || block == "h2-opts" || block == "reality-opts" ||
                 block == "obfs-opts" || block == "http-mask-opts" || block == "httpmask" || block == "plugin-opts";
    if (!known) return skip_rest(1);
    for (;;) {
      yaml_event_owner key;
      if (!next(key)) return false;
      if (key.event.type == YAML_MAPPING_END_EVENT || key.event.type == YAML_STREAM_END_EVENT) break;
      std::string_view k = key_of(key.event);
      if (is_start(key.event.type) && !skip_rest(1)) return false;
      yaml_event_owner value;
      if (!next(value)) return false;
      yaml_event_type_t vt = value.event.type;
      if (vt == YAML_MAPPING_END_EVENT) break;
      if (block == "ws-opts" && k == "headers" && vt == YAML_MAPPING_START_EVENT) {
        if (!read_ws_headers(r)) return false;
        continue;
      }
      if (block == "h2-opts" && k == "host" && vt == YAML_SEQUENCE_START_EVENT) {
        bool first = true;
        bool read = each_item([&](const yaml_event_t &item) {
          bool take = item.type == YAML_SCALAR_EVENT && first && !r.h2->host.present();
          first = false;
          return !take || hold_state(r.h2->host, scalar(item));
        });
        if (!read) return false;
        continue;
      }
      if (vt != YAML_SCALAR_EVENT) {
        if (is_start(vt) && !skip_rest(1)) return false;
        continue;
      }
      if (!apply_block_scalar(r, block, k, scalar(value.event), &plugin_pairs)) return false;
    }
    auto set_transport = [&](const char *word, bool always) {
      if (always || r.transport.value.empty() || r.transport.value == "tcp")
        proxy_config_set_field(r.transport, word, false);
    };
    if (block == "ws-opts") set_transport("ws", false);
    if (block == "grpc-opts") set_transport("grpc", false);
    if (block == "h2-opts") set_transport("h2", true);
    if (block == "plugin-opts") render_plugin_opts(r, plugin_pairs);
    return true;
  }

  // One scalar member of a block; false when its memory was refused.
  bool apply_block_scalar(ProxyConfig &r, std::string_view block, std::string_view k, std::string_view v,
                          std::vector<std::pair<std::string, std::string>> *plugin_pairs) {
    if (block == "ws-opts" && k == "path") return hold_state(r.ws->path, v);
    if (block == "grpc-opts" && k == "grpc-service-name") return hold_state(r.grpc->service_name, v);
    if (block == "h2-opts" && k == "path") return hold_state(r.h2->path, v);
    if (block == "h2-opts" && k == "host") return hold_state(r.h2->host, v);
    if (block == "reality-opts" && k == "public-key") {
      proxy_config_set_field(r.security, "reality", false);
      return hold_state(r.reality->public_key, v);
    }
    if (block == "reality-opts" && k == "short-id") return hold_state(r.reality->short_id, v);
    if (block == "obfs-opts" && k == "mode") return hold(&r.protocol->snell_obfs_mode, v);
    if (block == "obfs-opts" && k == "host") return hold(&r.protocol->snell_obfs_host, v);
    if (block == "http-mask-opts" || block == "httpmask") {
      if (k == "disable") sudoku_bool(r, v, &r.protocol->sudoku_http_mask_enabled, true);
      else if (k == "mode") return hold(&r.protocol->sudoku_http_mask_mode, v);
      else if (k == "tls") sudoku_bool(r, v, &r.protocol->sudoku_http_mask_tls, false);
      else if (k == "host") return hold(&r.protocol->sudoku_http_mask_host, v);
      else if (k == "path-root" || k == "path_root") return hold(&r.protocol->sudoku_http_mask_path_root, v);
      else if (k == "multiplex") return hold(&r.protocol->sudoku_multiplex, v);
      return true;
    }
    if (block == "plugin-opts" && plugin_pairs->size() < kPluginPairsMax)
      plugin_pairs->emplace_back(k, v.substr(0, kPluginValueMax));
    return true;
  }

  // A header's value or one item of its list as a JSON string (an empty one
  // for a null value); none when its memory was refused.
  json_object *header_text(const yaml_event_t &e) {
    json_object *text = json_object_new_string(reinterpret_cast<const char *>(e.data.scalar.value));
    if (!text) refuse("a ws header", e.data.scalar.length);
    return text;
  }

  // Adds the member, taking the value; false when its memory was refused.
  bool add_header(json_object *headers, std::string_view name, json_object *value) {
    return json_put(headers, std::string(name).c_str(), value) || refuse("a ws header", name.size());
  }

  // The items of a header's value list; none when memory was refused or
  // the document failed (both fail the import).
  json_ptr read_header_list(ProxyConfig &r, bool host) {
    json_ptr array(json_object_new_array());
    if (!array) {
      refuse("a ws header", 0);
      return nullptr;
    }
    bool read = each_item([&](const yaml_event_t &item) {
      if (item.type != YAML_SCALAR_EVENT) return true;
      json_object *text = header_text(item);
      if (!text) return false;
      if (!json_push(array.get(), text)) return refuse("a ws header", item.data.scalar.length);
      return !host || r.ws->host.present() || hold_state(r.ws->host, scalar(item));
    });
    if (!read) return nullptr;
    return array;
  }

  bool read_ws_headers(ProxyConfig &r) {
    json_ptr headers(json_object_new_object());
    if (!headers) return refuse("the ws headers", 0);
    for (;;) {
      yaml_event_owner key;
      if (!next(key)) return false;
      if (key.event.type == YAML_MAPPING_END_EVENT || key.event.type == YAML_STREAM_END_EVENT) break;
      std::string_view name = key_of(key.event);
      name = name.substr(0, name.find('\0'));
      if (is_start(key.event.type) && !skip_rest(1)) return false;
      yaml_event_owner value;
      if (!next(value)) return false;
      yaml_event_type_t vt = value.event.type;
      if (vt == YAML_MAPPING_END_EVENT) break;
      if (vt == YAML_MAPPING_START_EVENT) {
        if (!skip_rest(1)) return false;
        continue;
      }
      bool host = ascii_ci_equals(name, "Host");
      if (vt == YAML_SCALAR_EVENT) {
        if (!name.empty()) {
          json_object *text = header_text(value.event);
          if (!text || !add_header(headers.get(), name, text)) return false;
        }
        if (host && !r.ws->host.present() && !hold_state(r.ws->host, scalar(value.event))) return false;
      } else if (vt == YAML_SEQUENCE_START_EVENT) {
        json_ptr array = read_header_list(r, host);
        if (!array) return false;
        if (!name.empty() && !add_header(headers.get(), name, array.release())) return false;
      }
    }
    const char *text = json_object_to_json_string_ext(headers.get(), JSON_C_TO_STRING_PLAIN);
    if (!text) return refuse("the ws headers", 0);
    work_count(work_reader::clash_events, strlen(text));
    return hold_state(r.ws->headers, text);
  }

  static void render_plugin_opts(ProxyConfig &r, const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::string text;
    for (size_t i = 0; i < pairs.size(); i++) {
      if (text.size() > kPluginOptsMax) break;
      if (i > 0) {
        if (text.size() > kPluginOptsMax - 2) break;
        text += ";";
      }
      const auto &[key, value] = pairs[i];
      if (value == "true") text += key;
      else if (value != "false") text += key + "=" + value;
    }
    if (text.size() > kPluginOptsMax) text.resize(kPluginOptsMax);
    if (!text.empty()) r.protocol->ss_plugin_opts = text;
  }

  // Sequence values: alpn and custom-tables; -1 fails the import.
  int apply_list(ProxyConfig &r, std::string_view key) {
    bool alpn = key == "alpn";
    bool tables = key == "custom-tables" || key == "custom_tables";
    if (!alpn && !tables) return skip_rest(1) ? 0 : -1;
    std::string joined;
    bool failed = false;
    bool read = each_item([&](const yaml_event_t &item) {
      if (item.type != YAML_SCALAR_EVENT) return true;
      std::string_view v = scalar(item);
      if (tables && v.empty()) failed = true;
      return (joined.empty() || append(&joined, ",")) && append(&joined, v);
    });
    if (!read || failed) return -1;
    (alpn ? r.tls->alpn : r.protocol->sudoku_custom_tables) = std::move(joined);
    return 0;
  }

  static const char *name_or_unnamed(const ProxyConfig &r) { return r.name.empty() ? "unnamed" : r.name.c_str(); }

  static void clear_snell(ProxyConfig &r) {
    r.protocol->snell_psk.clear();
    r.protocol->snell_version.value = 0;
    r.protocol->snell_version.state = proxy_field_state::absent;
    r.protocol->snell_udp.value = false;
    r.protocol->snell_udp.state = proxy_field_state::absent;
    r.protocol->snell_reuse.value = false;
    r.protocol->snell_reuse.state = proxy_field_state::absent;
    r.protocol->snell_obfs_mode.clear();
    r.protocol->snell_obfs_host.clear();
  }

  static void clear_sudoku(ProxyConfig &r) {
    r.protocol->sudoku_key.clear();
    r.protocol->sudoku_aead_method.clear();
    r.protocol->sudoku_padding_min = r.protocol->sudoku_padding_max = 0;
    r.protocol->sudoku_table_type.clear();
    r.protocol->sudoku_enable_pure_downlink = false;
    r.protocol->sudoku_custom_table.clear();
    r.protocol->sudoku_custom_tables.clear();
    r.protocol->sudoku_http_mask_enabled = false;
    r.protocol->sudoku_http_mask_mode.clear();
    r.protocol->sudoku_http_mask_tls = false;
    r.protocol->sudoku_http_mask_host.clear();
    r.protocol->sudoku_http_mask_path_root.clear();
    r.protocol->sudoku_multiplex.clear();
  }

  static bool snell_ok(const ProxyConfig &r) {
    const char *n = name_or_unnamed(r);
    int version = r.protocol->snell_version.is_set() ? r.protocol->snell_version.value : 0;
    const char *why = nullptr;
    std::string detail;
    if (r.protocol->snell_psk.empty()) why = "missing psk";
    else if (r.protocol->snell_version.is_invalid()) why = "version must be 1-6";
    else if (r.protocol->snell_udp.is_invalid()) why = "udp must be a boolean";
    else if (r.protocol->snell_reuse.is_invalid()) why = "reuse must be a boolean";
    else if (r.protocol->snell_udp.value && version <= 2) why = "UDP requires version 3-6";
    else if (r.protocol->snell_reuse.value && version <= 3) why = "reuse requires version 4-6";
    else if ((!r.protocol->snell_obfs_host.empty() || !r.protocol->snell_obfs_mode.empty()) && r.protocol->snell_obfs_mode.empty())
      why = "obfs host requires obfs mode";
    if (why) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping Snell proxy %s: %s", n, why);
      return false;
    }
    if (!r.protocol->snell_obfs_mode.empty() && r.protocol->snell_obfs_mode != "http" && r.protocol->snell_obfs_mode != "tls") {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Skipping Snell proxy %s: obfs mode '%s' is unsupported by the current sing-box runtime", n,
                 r.protocol->snell_obfs_mode.c_str());
      return false;
    }
    if (!r.tls->fingerprint.value.empty()) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Skipping Snell proxy %s: client-fingerprint is unsupported by the current sing-box runtime", n);
      return false;
    }
    if (const char *field = snell_unsupported_field(&r)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping Snell proxy %s: field surface '%s' is not valid for Snell", n,
                 field);
      return false;
    }
    return true;
  }

  static bool sudoku_ok(ProxyConfig &r) {
    const char *n = name_or_unnamed(r);
    if (const char *field = proxy_sudoku_unsupported_field(&r)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping Sudoku proxy %s: unsupported shared field '%s'", n, field);
      return false;
    }
    SudokuFields f;
    f.name = r.name;
    f.server = r.server;
    f.port = r.port;
    f.key = r.protocol->sudoku_key;
    f.aead_method = r.protocol->sudoku_aead_method;
    f.padding_min = r.protocol->sudoku_padding_min;
    f.padding_max = r.protocol->sudoku_padding_max;
    f.table_type = r.protocol->sudoku_table_type;
    f.pure_downlink = r.protocol->sudoku_enable_pure_downlink;
    f.custom_table = r.protocol->sudoku_custom_table;
    f.custom_tables = r.protocol->sudoku_custom_tables;
    f.http_mask = r.protocol->sudoku_http_mask_enabled;
    f.http_mask_mode = r.protocol->sudoku_http_mask_mode;
    f.http_mask_tls = r.protocol->sudoku_http_mask_tls;
    f.http_mask_host = r.protocol->sudoku_http_mask_host;
    f.path_root = r.protocol->sudoku_http_mask_path_root;
    f.multiplex = r.protocol->sudoku_multiplex;
    std::string error;
    ProxyConfigPtr checked = sudoku_fields_to_proxy(f, &error);
    if (!checked) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping Sudoku proxy %s: %s", n,
                 error.empty() ? "invalid fields" : error.c_str());
      return false;
    }
    r.protocol->sudoku_aead_method = checked->protocol->sudoku_aead_method;
    r.protocol->sudoku_table_type = checked->protocol->sudoku_table_type;
    r.protocol->sudoku_http_mask_mode = checked->protocol->sudoku_http_mask_mode;
    r.protocol->sudoku_http_mask_path_root = checked->protocol->sudoku_http_mask_path_root;
    r.protocol->sudoku_multiplex = checked->protocol->sudoku_multiplex;
    r.transport.value = checked->transport.value;
    r.transport.state = checked->transport.state;
    return !r.protocol->sudoku_aead_method.empty() && !r.protocol->sudoku_table_type.empty() && !r.protocol->sudoku_http_mask_mode.empty() &&
           !r.protocol->sudoku_multiplex.empty() && !r.transport.value.empty();
  }

  static bool required_ok(const ProxyConfig &r) {
    const char *type = proxy_type_name(r.type);
    auto missing = [&](const char *what) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping %s proxy: missing required %s", type, what);
      return false;
    };
    // Ports outside 1..65535 are refused here too: no such record may reach
    // a pool.
    if (r.port <= 0 || r.port > 65535) return missing("port");
    switch (r.type) {
      case PROXY_TYPE_SHADOWSOCKS:
        if (!ss_cipher_is_supported(ss_cipher_normalize(r.cipher.value))) return missing("method");
        if (r.password.empty()) return missing("password");
        break;
      case PROXY_TYPE_TROJAN:
      case PROXY_TYPE_HYSTERIA2:
      case PROXY_TYPE_ANYTLS:
        if (r.password.empty()) return missing("password");
        break;
      case PROXY_TYPE_VLESS:
      case PROXY_TYPE_VMESS:
        if (r.uuid.empty()) return missing("uuid");
        break;
      case PROXY_TYPE_HYSTERIA:
        if (r.hysteria->up_mbps.value <= 0) return missing("up/upmbps");
        if (r.hysteria->down_mbps.value <= 0) return missing("down/downmbps");
        break;
      case PROXY_TYPE_TUIC:
        if (r.uuid.empty()) return missing("uuid");
        if (r.password.empty()) return missing("password");
        break;
      default:
        break;
    }
    return true;
  }

  void close_proxy(ProxyConfigPtr record) {
    ProxyConfig &r = *record;
    if (r.type == PROXY_TYPE_UNSET) return;
    if (r.type != PROXY_TYPE_SNELL) clear_snell(r);
    if (r.type != PROXY_TYPE_SUDOKU) clear_sudoku(r);
    if (!proxy_config_finalize_import(&r)) return;
    if (r.type == PROXY_TYPE_SNELL && !snell_ok(r)) return;
    if (r.type == PROXY_TYPE_SUDOKU && !sudoku_ok(r)) return;
    if (!required_ok(r)) return;
    if (r.transport.value.empty()) proxy_config_set_field(r.transport, "tcp", false);
    if (r.type == PROXY_TYPE_HYSTERIA2 && r.hysteria->hop_interval.value > 0 && r.hysteria->hop_ports.empty()) r.hysteria->hop_interval.value = 0;
    if (validated_) (*validated_)++;
    if (filter_ && !filter_(record.get(), ctx_)) return;
    if (!alloc_grow_for(out_, 1)) {
      refuse("the proxy list", (out_->size() + 1) * sizeof(ProxyConfigPtr));
      return;
    }
    out_->push_back(std::move(record));
  }

  yaml_parser_t parser_{};
  int depth_ = 0;  // collections open around the next event
  bool ready_ = false;
  bool no_memory_ = false;
  std::vector<ProxyConfigPtr> *out_;
  size_t max_;
  clash_parser_filter_fn filter_;
  void *ctx_;
  size_t *validated_;
};

}  // namespace

int clash_parser_parse_yaml(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count,
                            clash_parser_filter_fn filter, void *filter_context, size_t *validated) {
  if (validated) *validated = 0;
  if (!out) return -1;
  out->clear();
  if (!text) return -1;
  clash_walk walk(out, max_count, filter, filter_context, validated);
  int rc = walk.run(text);
  if (rc != 0) {
    out->clear();
    return walk.no_memory() ? ERROR_MEMORY : -1;
  }
  return 0;
}

int clash_parser_parse_yaml_all(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count) {
  return clash_parser_parse_yaml(text, out, max_count, nullptr, nullptr, nullptr);
}
