// Failover configuration validation (see failover_validation.h).
#include "config/failover_validation.h"

#include <atomic>
#include <cstring>
#include <string>

#include "config/section_proxy_fields.h"
#include "config/section_utils.h"
#include "core/json_helpers.h"
#include "core/string_utils.h"
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/snell_sudoku_source.h"
#include "proxy/xray_importer.h"

namespace {

std::atomic<failover_openflux_check_fn> g_openflux_check{nullptr};

// The parser's section label for one call, put back afterwards.
class parser_context {
 public:
  explicit parser_context(const std::string &label) : previous_(proxy_parser_set_context(label.c_str())) {}
  ~parser_context() { proxy_parser_set_context(previous_.empty() ? nullptr : previous_.c_str()); }
  parser_context(const parser_context &) = delete;
  parser_context &operator=(const parser_context &) = delete;

 private:
  std::string previous_;
};

class parser_label {
 public:
  explicit parser_label(const std::string &label) : previous_(proxy_parser_set_label(label.c_str())) {}
  ~parser_label() { proxy_parser_set_label(previous_.empty() ? nullptr : previous_.c_str()); }
  parser_label(const parser_label &) = delete;
  parser_label &operator=(const parser_label &) = delete;

 private:
  std::string previous_;
};

int fail(char *message, size_t size, const char *text) {
  safe_strcpy(message, text, size);
  return 0;
}

const char *text_or_empty(const config_text &t) { return t ? t->c_str() : ""; }

int check_link(const section_record *s, const config_text &link, char *message, size_t size, const char *label) {
  ProxyConfigPtr proxy = proxy_parse_url_labeled(text_or_empty(link), s->uci_name.c_str());
  return failover_check_parsed_proxy(proxy.get(), message, size, label);
}

bool mieru_source_ok(const section_record *s) {
  if (text_set(s->proxy_string)) {
    const char *text = s->proxy_string->c_str();
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    ProxyConfigPtr proxy;
    if (*text == '{') {
      parser_label label(s->uci_name);
      proxy = proxy_parse_mieru_json(text);
    } else {
      proxy = proxy_parse_url_labeled(text, s->uci_name.c_str());
    }
    return proxy && proxy->type == PROXY_TYPE_MIERU;
  }
  return text_set(s->mieru.mieru_server) && (s->mieru.mieru_server_port > 0 || text_set(s->mieru.mieru_server_ports)) &&
         text_set(s->mieru.mieru_transport) && text_set(s->mieru.mieru_username) && text_set(s->mieru.mieru_password);
}

int check_main_url(const section_record *s, char *message, size_t size) {
  if (!text_set(s->proxy_string)) return fail(message, size, "main proxy URL is empty");
  return check_link(s, s->proxy_string, message, size, "main proxy");
}

int check_main_outbound(const section_record *s, char *message, size_t size) {
  return failover_check_outbound_json(text_or_empty(s->outbound_json), message, size, "main proxy");
}

int check_main_xray(const section_record *s, char *message, size_t size) {
  if (!text_set(s->outbound_json)) return fail(message, size, "main xray outbound JSON is empty");
  std::vector<ProxyConfigPtr> proxies;
  int rc;
  {
    parser_context context(s->uci_name);
    // Room for two: a second proxy outbound makes the source ambiguous.
    rc = xray_parser_parse_json(s->outbound_json->c_str(), &proxies, 2, nullptr, nullptr, nullptr, true);
  }
  if (rc != 0 || proxies.size() != 1) return fail(message, size, "main xray outbound JSON has no supported proxies");
  return 1;
}

int check_main_subscription(const section_record *s, char *message, size_t size) {
  if (s->subscription_url.empty()) return fail(message, size, "main subscription URL list is empty");
  return 1;
}

int check_main_naive(const section_record *s, char *message, size_t size) {
  if (!text_set(s->proxy_string)) return fail(message, size, "main NaiveProxy source is empty");
  ProxyConfigPtr proxy = proxy_parse_url_labeled(s->proxy_string->c_str(), s->uci_name.c_str());
  if (!proxy || proxy->type != PROXY_TYPE_NAIVE) return fail(message, size, "main NaiveProxy source is invalid");
  return 1;
}

int check_main_mieru(const section_record *s, char *message, size_t size) {
  if (!mieru_source_ok(s)) return fail(message, size, "main Mieru source is invalid or incomplete");
  return 1;
}

int check_main_snell(const section_record *s, char *message, size_t size) {
  std::string error;
  if (!proxy_from_snell_section(section_snell_fields(s), &error)) return fail(message, size, error.c_str());
  return 1;
}

int check_main_sudoku(const section_record *s, char *message, size_t size) {
  const SudokuSectionSource source = section_sudoku_source(s);
  std::string error;
  if (!proxy_from_sudoku_section(&source, &error)) return fail(message, size, error.c_str());
  return 1;
}

int check_main_trusttunnel(const section_record *s, char *message, size_t size) {
  if (!text_set(s->tt.tt_hostname) || !text_set(s->tt.tt_username) || !text_set(s->tt.tt_password) ||
      s->tt.tt_addresses.empty())
    return fail(message, size, "main TrustTunnel source is incomplete");
  return 1;
}

int check_main_openflux(const section_record *s, char *message, size_t size) {
  failover_openflux_check_fn check = g_openflux_check.load();
  if (!check) return fail(message, size, "OpenFlux profile check is not available");
  char error[FAILOVER_MESSAGE_SIZE] = "";
  if (check(s, error, sizeof error) != 0) return fail(message, size, error);
  return 1;
}

int check_main_fptn(const section_record *s, char *message, size_t size) {
  if (section_fptn_token_count(s, 0) < 1) return fail(message, size, "main FPTN access token is missing");
  return 1;
}

// The check of each main proxy source, by proxy_config_type.
struct main_proxy_check {
  const char *type;
  int (*check)(const section_record *s, char *message, size_t size);
};

constexpr main_proxy_check kMainProxyChecks[] = {
    {"url", check_main_url},
    {"outbound", check_main_outbound},
    {"xray", check_main_xray},
    {"subscription", check_main_subscription},
    {"naive", check_main_naive},
    {"mieru", check_main_mieru},
    {"snell", check_main_snell},
    {"sudoku", check_main_sudoku},
    {"trusttunnel", check_main_trusttunnel},
    {"openflux", check_main_openflux},
    {"fptn", check_main_fptn},
};

int check_main_proxy(const section_record *s, char *message, size_t size) {
  if (text_set(s->proxy_config_type))
    for (const main_proxy_check &c : kMainProxyChecks)
      if (*s->proxy_config_type == c.type) return c.check(s, message, size);
  return fail(message, size, "failover requires a supported proxy, urltest or vpn main route");
}

int check_main_route(const section_record *s, char *message, size_t size) {
  switch (s->connection_type) {
    case SECTION_TYPE_VPN:
      if (!text_set(s->interface)) return fail(message, size, "main vpn interface is empty");
      return 1;
    case SECTION_TYPE_URLTEST:
      if (!s->urltest_proxy_links.empty() ||
          (s->urltest_extra_vpn_interfaces_enabled && !s->urltest_extra_vpn_interfaces.empty()))
        return 1;
      return fail(message, size, "main urltest has no proxy links or extra VPN interfaces");
    case SECTION_TYPE_BLOCK:
      return fail(message, size, "failover is supported only for proxy, urltest and vpn sections");
    default:
      return check_main_proxy(s, message, size);
  }
}

int check_backup(const section_record *s, char *message, size_t size) {
  if (!section_failover_target_configured(s)) return fail(message, size, "failover target is not configured");
  const char *type = text_set(s->failover_type) ? s->failover_type->c_str() : "proxy";
  if (strcmp(type, "vpn") == 0) return 1;
  if (strcmp(type, "proxy") != 0) return fail(message, size, "failover_type must be proxy or vpn");
  const char *proxy_type = text_set(s->failover_proxy_type) ? s->failover_proxy_type->c_str() : "url";
  if (strcmp(proxy_type, "url") == 0) return check_link(s, s->failover_proxy, message, size, "failover proxy");
  if (strcmp(proxy_type, "outbound") == 0)
    return failover_check_outbound_json(text_or_empty(s->failover_outbound_json), message, size, "failover proxy");
  if (strcmp(proxy_type, "xray") == 0) {
    ProxyConfigPtr proxy;
    {
      parser_context context(s->uci_name);
      proxy = xray_parser_parse_config_text(text_or_empty(s->failover_outbound_json), s->uci_name.c_str());
    }
    return failover_check_parsed_proxy(proxy.get(), message, size, "failover xray outbound");
  }
  // "subscription" and "fptn": the target check above is all they need.
  return 1;
}

}  // namespace

int failover_check_outbound_json(const char *json, char *message, size_t size, const char *label) {
  if (!label) label = "";
  std::string text;
  if (!json || !*json) {
    safe_snprintf(text, 128, "%s outbound JSON is empty", label);
    return fail(message, size, text.c_str());
  }
  json_ptr doc = json_parse_strict(json);
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
    safe_snprintf(text, 128, "%s outbound JSON is invalid", label);
    return fail(message, size, text.c_str());
  }
  json_object *outbounds = nullptr;
  if (!json_object_object_get_ex(doc.get(), "outbounds", &outbounds)) return 1;
  if (json_object_is_type(outbounds, json_type_array) && json_object_array_length(outbounds) > 0) return 1;
  safe_snprintf(text, 128, "%s sing-box config has no usable outbounds[0]", label);
  return fail(message, size, text.c_str());
}

int failover_check_parsed_proxy(const ProxyConfig *proxy, char *message, size_t size, const char *label) {
  std::string text;
  if (!proxy) {
    safe_snprintf(text, FAILOVER_MESSAGE_SIZE, "proxy parse failed: %s", proxy_parser_last_error());
    return fail(message, size, text.c_str());
  }
  if (proxy->type == PROXY_TYPE_MIERU || proxy->type == PROXY_TYPE_NAIVE) {
    safe_snprintf(text, 160, "%s uses unsupported proxy type %s", label ? label : "", proxy_type_name(proxy->type));
    return fail(message, size, text.c_str());
  }
  return 1;
}

int section_validate_failover(const section_record *section, char *message, size_t size) {
  if (message && size) message[0] = '\0';
  if (!section) return 0;
  if (!section->failover_enabled) return 1;
  if (!check_main_route(section, message, size)) return 0;
  return check_backup(section, message, size);
}

void failover_install_openflux_check(failover_openflux_check_fn fn) { g_openflux_check.store(fn); }
