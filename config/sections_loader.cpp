#include "config/sections_loader.h"

#include <curl/curl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "config/config_loader.h"
#include "config/section_parser.h"
#include "core/daemon_state.h"
#include "core/device_identity.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "platform/uci_context.h"

namespace {

constexpr const char *kModule = "sections_loader";
constexpr const char *kPackage = "kestrelix";
constexpr size_t kMaxServerSections = 32;
constexpr size_t kMaxHeaderName = 63;
// Server sections become UCI sections of their own name.
constexpr size_t kMaxSectionName = 32;
constexpr size_t kMaxOptionName = 63;
constexpr size_t kMaxMultilineValue = 4095;
constexpr size_t kMaxUrl = 511;
constexpr int kAttempts = 2;
constexpr int kRetryDelayS = 5;

// Options the user owns: never taken from the server.
constexpr const char *kUserPreserve[] = {
    "fully_routed_ips", "source_interface", "user_domain_list_type", "user_domains", "user_domains_text",
    "user_subnet_list_type", "user_subnets", "user_subnets_text", "disable_fakeip", "ipv6_enabled",
    "per_section_tproxy", "no_sniff", "enable_mixed_proxy", "mixed_port", "enable_user_lists",
    "user_domain_lists", "user_subnet_lists", "user_lists", "enable_exclusions", "excluded_domains_text",
    "excluded_ips_text", "excluded_source_ips", "list_source_ips", "subscription_extra_proxy_links_enabled",
    "subscription_extra_proxy_links"};

// Options the server owns: cleared on a pre-existing section before its new values land.
constexpr const char *kServerFields[] = {
    "community_lists", "server_community_lists", "connection_type", "proxy_config_type", "interface",
    "outbound_json", "subscription_url", "subscription_ua", "server", "server_port", "dns_type", "dns_server",
    "bootstrap_dns_type", "bootstrap_dns_server", "force_enabled", "force_disable_fakeip", "chain_type",
    "chain_proxy_type", "chain_proxy", "chain_outbound_json", "chain_interface"};

// The probes the higher layers install at start-up; constant-initialised
// and trivially destroyed, so a worker may read them at any time.
struct loader_probes {
  std::atomic<sections_loader_package_probe> package{nullptr};
  std::atomic<sections_loader_warp_probe> warp{nullptr};
};
constinit loader_probes g_probes;

bool warp_configured() {
  sections_loader_warp_probe probe = g_probes.warp.load();
  return probe && probe() == 1;
}

bool package_installed(const char *package) {
  sections_loader_package_probe probe = g_probes.package.load();
  return probe && probe(package) == 1;
}

template <size_t N>
bool in_table(const char *const (&table)[N], const std::string &name) {
  return std::any_of(std::begin(table), std::end(table), [&](const char *entry) { return name == entry; });
}

bool in_filter(const std::vector<std::string> *filter, const std::string &name) {
  return !filter || std::find(filter->begin(), filter->end(), name) != filter->end();
}

std::string trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The quoted name after a header keyword, or false when it is not quoted.
bool quoted_name(const std::string &line, size_t pos, std::string &out) {
  while (pos < line.size() && is_blank(line[pos])) pos++;
  if (pos >= line.size() || (line[pos] != '\'' && line[pos] != '"')) return false;
  size_t close = line.find(line[pos], pos + 1);
  if (close == std::string::npos) return false;
  out = line.substr(pos + 1, std::min(close - pos - 1, kMaxHeaderName));
  return true;
}

struct buffered_option {
  std::string name;
  std::string value;
  bool is_list = false;
};

struct open_section {
  bool open = false;
  bool skipped = false;
  bool existed = false;
  std::string name;
  std::string enabled;
  std::vector<std::string> user_added_lists;
  std::vector<buffered_option> buffer;
};

std::vector<std::string> read_values(const char *section, const char *option) {
  std::vector<std::string> values;
  if (kx_uci_get_list(kPackage, section, option, values) != 0) values.clear();
  return values;
}

// The buffered value of an option the server sent, else the UCI one.
std::string option_value(const open_section &s, const char *option) {
  for (auto it = s.buffer.rbegin(); it != s.buffer.rend(); ++it)
    if (!it->is_list && it->name == option) return it->value;
  std::string value;
  if (std::string(option) == "connection_type")
    sections_loader_get_connection_type(s.name.c_str(), value);
  else if (kx_uci_get(kPackage, s.name.c_str(), option, value) != 0)
    value.clear();
  return value;
}

bool dependencies_present(const open_section &s) {
  std::string type = option_value(s, "proxy_config_type");
  if (!sections_loader_helper_available(s.name.c_str(), type.c_str())) return false;
  if (option_value(s, "connection_type") != "vpn") return true;
  std::string iface = option_value(s, "interface");
  if (iface.empty()) return true;
  if (!is_valid_interface_name(iface.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: skipped - interface %s is invalid", s.name.c_str(), iface.c_str());
    return false;
  }
  if (if_nametoindex(iface.c_str()) == 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: interface %s is not present at load time, keeping section enabled",
               s.name.c_str(), iface.c_str());
  return true;
}

void write_buffer(const open_section &s) {
  const char *name = s.name.c_str();
  for (const char *field : kServerFields) kx_uci_delete(kPackage, name, field);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Cleared server fields for section: %s", name);
  // An option the server sends replaces what the section held, so a list is
  // never appended to its own previous copy.
  std::vector<std::string> cleared;
  for (const buffered_option &entry : s.buffer) {
    if (std::find(cleared.begin(), cleared.end(), entry.name) == cleared.end()) {
      kx_uci_delete(kPackage, name, entry.name.c_str());
      cleared.push_back(entry.name);
    }
    if (entry.is_list)
      kx_uci_add_list(kPackage, name, entry.name.c_str(), entry.value.c_str());
    else
      kx_uci_set(kPackage, name, entry.name.c_str(), entry.value.c_str());
  }
}

void restore_user_choices(const open_section &s) {
  const char *name = s.name.c_str();
  std::vector<std::string> server_lists = read_values(name, "community_lists");
  kx_uci_delete(kPackage, name, "server_community_lists");
  for (const std::string &list : server_lists) kx_uci_add_list(kPackage, name, "server_community_lists", list.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: saved %d server community lists as baseline", name,
             static_cast<int>(server_lists.size()));
  for (const std::string &list : s.user_added_lists) {
    if (std::find(server_lists.begin(), server_lists.end(), list) != server_lists.end()) continue;
    kx_uci_add_list(kPackage, name, "community_lists", list.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: restored user community list: %s", name, list.c_str());
  }
  if (!s.enabled.empty()) {
    kx_uci_set(kPackage, name, "enabled", s.enabled.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Force-restored enabled=%s for section %s", s.enabled.c_str(), name);
  }
}

// Returns -1 when a section this load created was deleted again, else 0.
int finalize_section(open_section &s, const std::vector<std::string> *filter) {
  if (!s.open || s.skipped) {
    s = open_section{};
    return 0;
  }
  int delta = 0;
  if (!in_filter(filter, s.name) || !dependencies_present(s)) {
    if (!s.existed) {
      kx_uci_delete(kPackage, s.name.c_str(), nullptr);
      delta = -1;
    } else {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Section %s: dependency/type/name check failed but section pre-existed, skipping", s.name.c_str());
    }
  } else {
    if (s.existed) write_buffer(s);
    restore_user_choices(s);
  }
  s = open_section{};
  return delta;
}

void open_next_section(open_section &s, const std::string &name, const std::vector<std::string> *filter,
                       int &accepted) {
  s.open = true;
  s.name = name;
  if (name.size() > kMaxSectionName || !kx_uci_valid_name(name.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Skipping server section with an invalid name");
    s.skipped = true;
    return;
  }
  if (!in_filter(filter, name)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping server section %s: not in name filter", name.c_str());
    s.skipped = true;
    return;
  }
  if ((name == "awg10" && kx_uci_get_bool(kPackage, "auto_config", "awg10_suppressed", 0) == 1) ||
      (name == "opera" && kx_uci_get_bool(kPackage, "auto_config", "opera_suppressed", 0) == 1)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping server section %s: auto-template suppression is enabled",
               name.c_str());
    s.skipped = true;
    return;
  }
  const char *n = name.c_str();
  if (kx_uci_get(kPackage, n, "enabled", s.enabled) != 0) s.enabled.clear();
  std::vector<std::string> current = read_values(n, "community_lists");
  std::vector<std::string> baseline = read_values(n, "server_community_lists");
  for (const std::string &list : current)
    if (std::find(baseline.begin(), baseline.end(), list) == baseline.end()) s.user_added_lists.push_back(list);
  if (!s.user_added_lists.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d user-added community lists to preserve", n,
               static_cast<int>(s.user_added_lists.size()));
    for (const std::string &list : s.user_added_lists)
      logger_log(LOG_LEVEL_DEBUG, kModule, "  user-added: %s", list.c_str());
  }
  accepted++;
  s.existed = kx_uci_exists(kPackage, n, nullptr) == 1;
  if (s.existed) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Updating existing section: %s", n);
  } else {
    kx_uci_set(kPackage, n, nullptr, "section");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Creating new section: %s", n);
  }
}

// "option NAME VALUE" / "list NAME VALUE": the name and the rest after it.
bool split_keyword_line(const std::string &line, size_t keyword_len, std::string &name, std::string &rest) {
  size_t pos = keyword_len;
  if (pos >= line.size() || !is_blank(line[pos])) return false;
  while (pos < line.size() && is_blank(line[pos])) pos++;
  size_t end = pos;
  while (end < line.size() && !is_blank(line[end])) end++;
  name = line.substr(pos, end - pos);
  if ((name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front()))
    name = name.substr(1, name.size() - 2);
  while (end < line.size() && is_blank(line[end])) end++;
  rest = line.substr(end);
  return !name.empty();
}

}  // namespace

void sections_loader_set_package_probe(sections_loader_package_probe probe) { g_probes.package.store(probe); }
void sections_loader_set_warp_probe(sections_loader_warp_probe probe) { g_probes.warp.store(probe); }

std::string sections_loader_check_engine_path(const char *option, const char *def) {
  std::string path = config_get_engine_path(option, def);
  if (!is_shell_safe(path.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid engine.%s path '%s', using default %s", option, path.c_str(), def);
    return def;
  }
  return path;
}

bool sections_loader_get_connection_type(const char *section, std::string &out) {
  out.clear();
  if (kx_uci_get(kPackage, section, "connection_type", out) == 0 && !out.empty()) return true;
  if (kx_uci_get(kPackage, section, "type", out) != 0) out.clear();
  if (out.size() > 31) out.resize(31);
  return !out.empty();
}

bool sections_loader_helper_available(const char *section, const char *type) {
  if (!type) return true;
  std::string t = type;
  if (t == "opera") {
    if (package_installed("opera-proxy")) return true;
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: skipped - opera-proxy not installed", section);
    return false;
  }
  struct helper {
    const char *type, *option, *def, *message;
  };
  static const helper helpers[] = {
      {"xray", "xray_path", "/usr/bin/xray", "Section %s: skipped - xray not installed at %s"},
      {"trusttunnel", "trusttunnel_path", "/usr/bin/trusttunnel_client",
       "Section %s: skipped \xe2\x80\x94 trusttunnel_client not installed at %s"},
      {"openflux", "openflux_path", "/usr/bin/universal-bypass-tool",
       "Section %s: skipped - OpenFlux client not installed at %s"},
      {"naive", "naive_path", "/usr/bin/naive", "Section %s: skipped - naive not installed at %s"},
      {"fptn", nullptr, "/usr/bin/fptn-client-cli", "Section %s: skipped - FPTN not installed at %s"},
  };
  for (const helper &h : helpers) {
    if (t != h.type) continue;
    std::string path = h.option ? sections_loader_check_engine_path(h.option, h.def) : std::string(h.def);
    if (access(env_path(path.c_str()).c_str(), X_OK) == 0) return true;
    logger_log(LOG_LEVEL_ERR, kModule, h.message, section, path.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> sections_loader_reply_names(const std::string &reply,
                                                     const std::vector<std::string> *filter) {
  std::vector<std::string> names;
  static const std::string kHeader = "config section";
  for (size_t pos = reply.find(kHeader); pos != std::string::npos && names.size() < kMaxServerSections;
       pos = reply.find(kHeader, pos)) {
    pos += kHeader.size();
    while (pos < reply.size() && is_blank(reply[pos])) pos++;
    std::string name;
    if (pos < reply.size() && (reply[pos] == '\'' || reply[pos] == '"')) {
      size_t close = reply.find(reply[pos], pos + 1);
      size_t stop = close == std::string::npos ? reply.size() : close;
      name = reply.substr(pos + 1, stop - pos - 1);
    } else {
      size_t stop = reply.find_first_of(" \t\n", pos);
      name = reply.substr(pos, (stop == std::string::npos ? reply.size() : stop) - pos);
    }
    if (name.size() > kMaxHeaderName) name.resize(kMaxHeaderName);
    if (!name.empty() && in_filter(filter, name)) names.push_back(name);
  }
  return names;
}

int sections_loader_parse_and_save(const std::string &reply, const std::vector<std::string> *filter) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= reply.size()) {
    size_t nl = reply.find('\n', start);
    size_t end = nl == std::string::npos ? reply.size() : nl;
    std::string line = trim(reply.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  open_section current;
  int accepted = 0;
  int deleted = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &line = lines[i];
    if (line[0] == '#') continue;
    if (starts_with(line, "config")) {
      deleted -= finalize_section(current, filter);
      std::string name;
      if (starts_with(line, "config section") && quoted_name(line, strlen("config section"), name))
        open_next_section(current, name, filter, accepted);
      continue;
    }
    bool is_list = starts_with(line, "list");
    if (!is_list && !starts_with(line, "option")) continue;
    if (!current.open || current.skipped) continue;
    std::string name, rest;
    if (!split_keyword_line(line, is_list ? 4 : 6, name, rest)) continue;
    const char *section = current.name.c_str();
    if (in_table(kUserPreserve, name)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, is_list ? "Skipped server list %s.%s (user-preserve field)"
                                                   : "Skipped server option %s.%s (user-preserve field)",
                 section, name.c_str());
      continue;
    }
    // Only options a routing section can hold: the parser's, and the
    // server-owned ones the loader itself keeps.
    if (name.size() > kMaxOptionName || (!section_option_known(name.c_str()) && !in_table(kServerFields, name))) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Skipped server option %s (unknown option name)", section);
      continue;
    }
    if (rest.empty() || (rest[0] != '\'' && rest[0] != '"')) continue;
    char quote = rest[0];
    size_t close = rest.rfind(quote);
    std::string value;
    bool multiline = false;
    if (close > 0) {
      value = rest.substr(1, close - 1);
    } else if (quote == '\'' && !is_list) {
      multiline = true;
      value = rest.substr(1);
      while (++i < lines.size()) {
        size_t q = lines[i].rfind('\'');
        std::string piece = q == std::string::npos ? lines[i] : lines[i].substr(0, q);
        if (value.size() + 1 + piece.size() <= kMaxMultilineValue) value += "\n" + piece;
        if (q != std::string::npos) break;
      }
    } else {
      continue;
    }
    if (current.existed) {
      current.buffer.push_back({name, value, is_list});
      continue;
    }
    std::string shown = kx_redact_url(value);
    if (is_list) {
      kx_uci_add_list(kPackage, section, name.c_str(), value.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added list %s.%s = %s", section, name.c_str(), shown.c_str());
    } else {
      kx_uci_set(kPackage, section, name.c_str(), value.c_str());
      if (multiline)
        logger_log(LOG_LEVEL_DEBUG, kModule, "Set multiline %s.%s", section, name.c_str());
      else
        logger_log(LOG_LEVEL_DEBUG, kModule, "Set option %s.%s = %s", section, name.c_str(), shown.c_str());
    }
  }
  deleted -= finalize_section(current, filter);
  return accepted - deleted;
}

namespace {

struct fetch_state {
  std::string device_id, signature;
  http_response_t response;
  int http_status = 0;
};

long sections_fetch(const http_fetch_ctx_t &ctx, fetch_state &state, http_fetch_result_t &result) {
  std::string url;
  state.response = http_response_t{};
  auto fail = [&](int status, bool network) {
    if (result.status == 0) result.status = status;
    result.network_failure = network;
    state.http_status = status;
    return -1L;
  };
  if (api_url_build("sections", ctx.use_fallback_api, url) != 0) return fail(-3, false);
  url += "?mac=" + state.device_id + "&gen=" + state.signature;
  // Sections carry credentials: they are taken over TLS only.
  if (url.size() > kMaxUrl || !starts_with(url, "https://")) return fail(-3, false);
  http_request_ptr request = http_request_create(url.c_str(), "GET");
  if (!request) return fail(-1, false);
  http_request_set_timeouts(request.get(), 10, 30);
  request->no_stale_fallback = true;
  request->fetch_ctx = &ctx;
  request->label = "sections loader";
  if (!ctx.proxy.empty()) request->transport_proxy = ctx.proxy;
  int rc = http_perform(request.get(), &state.response);
  if (rc == 0 && state.response.http_code == 200) {
    result.status = 0;
    return 0;
  }
  if (state.response.curl_code == CURLE_COULDNT_RESOLVE_HOST) dns_report_resolution_failure("sections loader");
  return fail(rc != 0 ? rc : -1, http_failure_is_network(rc, state.response.curl_code));
}

bool wait_for_retry() {
  for (int s = 0; s < kRetryDelayS; s++) {
    if (daemon_shutdown_requested.load()) return false;
    env_sleep_ms(1000);
  }
  return !daemon_shutdown_requested.load();
}

struct snapshot_entry {
  std::string name;
  bool existed = false;
  uint32_t crc = 0;
};

uint32_t staged_crc(const char *section) {
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return 0;
  return kx_uci_section_crc_ctx(ctx, uci_find_package(*ctx, kPackage), section, nullptr, 0);
}

int fail_with(sections_load_result_t &result, int code, const char *message) {
  result.message = message;
  logger_log(LOG_LEVEL_ERR, kModule, "%s", message);
  return code;
}


// ---------------------------------------------------------------- de-duplication

// Target options, grouped: an entry of any option of a group conflicts with
// every option of the same group.
struct target_option {
  const char *name;
  int group;
  bool text;  // free text: lines, then commas, blanks and tabs
};
constexpr target_option kTargets[] = {
    {"community_lists", 0, false}, {"user_domains", 1, false},     {"user_domains_text", 1, true},
    {"user_subnets", 2, false},    {"user_subnets_text", 2, true}, {"user_domain_lists", 3, false},
    {"user_subnet_lists", 4, false}, {"user_lists", 5, false}};
using target_sets = std::array<std::set<std::string>, 6>;

// Every entry of a target option. A `regexp:` line of a text option is one
// entry whatever it holds.
std::vector<std::string> read_targets(const char *section, const target_option &option) {
  std::vector<std::string> values = read_values(section, option.name);
  if (!option.text) return values;
  std::vector<std::string> tokens;
  for (const std::string &value : values) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t nl = value.find('\n', start);
      std::string line = trim(value.substr(start, (nl == std::string::npos ? value.size() : nl) - start));
      if (starts_with(line, "regexp:")) {
        tokens.push_back(line);
      } else {
        size_t pos = 0;
        while (pos < line.size()) {
          size_t end = line.find_first_of(", \t", pos);
          if (end == std::string::npos) end = line.size();
          if (end > pos) tokens.push_back(line.substr(pos, end - pos));
          pos = end + 1;
        }
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return tokens;
}

bool opt_is(const char *section, const char *option, const char *value) {
  std::string got;
  return kx_uci_get(kPackage, section, option, got) == 0 && got == value;
}

bool is_block(const char *section) {
  std::string type;
  sections_loader_get_connection_type(section, type);
  return type == "block";
}

bool has_list_source_ips(const char *section) {
  for (const std::string &value : read_values(section, "list_source_ips"))
    if (!trim(value).empty()) return true;
  return false;
}

bool section_active(const char *section) {
  if (kx_uci_get_bool(kPackage, section, "enabled", 1) != 1) return false;
  if (!opt_is(section, "dscp_enabled", "1")) return true;
  return !is_block(section) && kx_uci_get_int(section, "dscp_value", 0, 1, 63) != 0;
}

void add_targets(const char *section, target_sets &sets) {
  for (const target_option &option : kTargets)
    for (std::string &entry : read_targets(section, option)) sets[option.group].insert(std::move(entry));
}

// Removes from a server section the entries the sets hold; the number removed.
int remove_conflicts(const char *section, const target_sets &sets) {
  int removed_total = 0;
  std::vector<std::string> removed_lists;
  for (const target_option &option : kTargets) {
    std::vector<std::string> keep;
    int removed = 0;
    for (std::string &entry : read_targets(section, option)) {
      if (!sets[option.group].count(entry)) {
        keep.push_back(std::move(entry));
        continue;
      }
      logger_log(LOG_LEVEL_WARN, kModule, "Dedup: removed '%s' from server section '%s'.%s \xe2\x80\x94 already in user section",
                 entry.c_str(), section, option.name);
      if (option.group == 0) removed_lists.push_back(entry);
      removed++;
    }
    if (removed == 0) continue;
    removed_total += removed;
    kx_uci_delete(kPackage, section, option.name);
    if (option.text) {
      std::string text;
      for (const std::string &entry : keep) text += (text.empty() ? "" : "\n") + entry;
      if (!text.empty()) kx_uci_set(kPackage, section, option.name, text.c_str());
    } else {
      for (const std::string &entry : keep) kx_uci_add_list(kPackage, section, option.name, entry.c_str());
    }
  }
  if (!removed_lists.empty()) {
    std::vector<std::string> baseline = read_values(section, "server_community_lists");
    kx_uci_delete(kPackage, section, "server_community_lists");
    for (const std::string &entry : baseline)
      if (std::find(removed_lists.begin(), removed_lists.end(), entry) == removed_lists.end())
        kx_uci_add_list(kPackage, section, "server_community_lists", entry.c_str());
  }
  return removed_total;
}

bool has_targets(const char *section) {
  for (const target_option &option : kTargets)
    if (!read_targets(section, option).empty()) return true;
  if (!read_values(section, "fully_routed_ips").empty()) return true;
  bool referenced = false;
  std::vector<std::string> lists;
  kx_uci_foreach_section(
      kPackage, "domain_list",
      [](const char *name, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(name);
        return 0;
      },
      &lists);
  for (const std::string &list : lists) referenced = referenced || opt_is(list.c_str(), "section", section);
  return referenced;
}

std::vector<std::string> routing_sections() {
  std::vector<std::string> names;
  kx_uci_foreach_section(
      kPackage, "section",
      [](const char *name, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

void dedup_against_user_sections(const std::vector<std::string> &server) {
  target_sets user;
  for (const std::string &name : routing_sections()) {
    const char *n = name.c_str();
    if (std::find(server.begin(), server.end(), name) != server.end() || !section_active(n)) continue;
    bool block = is_block(n);
    if (opt_is(n, "catch_all", "1") && !opt_is(n, "dscp_enabled", "1")) {
      std::string type;
      sections_loader_get_connection_type(n, type);
      if (type == "proxy" || type == "vpn" || type == "urltest" || (block && !opt_is(n, "parental_control", "1")))
        break;
    }
    if (block || has_list_source_ips(n)) continue;
    add_targets(n, user);
  }
  int removed = 0, forced = 0, fakeip = 0;
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1) continue;
    if (!has_list_source_ips(n)) removed += remove_conflicts(n, user);
  }
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1) continue;
    if (opt_is(n, "force_enabled", "1") && opt_is(n, "enabled", "0") && has_targets(n)) {
      kx_uci_set(kPackage, n, "enabled", "1");
      logger_log(LOG_LEVEL_DEBUG, kModule, "force_enabled: re-enabled non-empty section '%s'", n);
      forced++;
    }
    std::string force;
    if (kx_uci_get(kPackage, n, "force_disable_fakeip", force) == 0) {
      const char *value = force == "1" ? "1" : "0";
      kx_uci_set(kPackage, n, "disable_fakeip", value);
      logger_log(LOG_LEVEL_DEBUG, kModule, "force_disable_fakeip: set disable_fakeip=%s for section '%s'", value, n);
      fakeip++;
    }
  }
  if (removed + forced + fakeip > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Dedup: removed %d conflict(s), force-enabled %d, force-disable-fakeip %d section(s)",
               removed, forced, fakeip);
  if (removed > 0) logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %d user-vs-server conflict(s)", removed);
}

void dedup_between_server_sections(const std::vector<std::string> &server) {
  if (server.size() < 2) return;
  target_sets seen;
  int removed = 0;
  bool first = true;
  for (const std::string &name : server) {
    const char *n = name.c_str();
    if (kx_uci_exists(kPackage, n, nullptr) != 1 || !section_active(n)) continue;
    if (is_block(n) || has_list_source_ips(n)) continue;
    if (!first) removed += remove_conflicts(n, seen);
    first = false;
    add_targets(n, seen);
  }
  if (removed > 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Inter-server dedup: removed %d conflict(s)", removed);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Resolved %d inter-server conflict(s)", removed);
  }
}

}  // namespace

int sections_loader_load_from_server(sections_load_result_t &result, const std::vector<std::string> *filter) {
  result = sections_load_result_t{};
  char mac[32] = "";
  fetch_state state;
  if (!device_mac(mac, sizeof mac) || !mac[0]) {
    result.message = "Device identification failed";
    return -4;
  }
  state.device_id = mac;
  if (api_request_signature((state.device_id + "|sections").c_str(), state.signature) != 0)
    return fail_with(result, -1, "Failed to generate hash");
  printf("Fetching routing sections from server...\n");
  fflush(stdout);

  const auto callback = [&state](const http_fetch_ctx_t &ctx, http_fetch_result_t &r) {
    return sections_fetch(ctx, state, r);
  };
  int code = 0;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    http_fetch_result_t fetch;
    int rc = http_fallback_run("sections loader", false, nullptr, nullptr, callback, &fetch);
    char message[256];
    if (rc != 0) {
      snprintf(message, sizeof message, "HTTP request failed (status: %d, code: %ld, curl: %ld)", fetch.status,
               state.response.http_code, static_cast<long>(state.response.curl_code));
      code = 254;
    } else if (state.response.body.empty()) {
      snprintf(message, sizeof message, "Empty response from server");
      code = 253;
    } else {
      code = 0;
      break;
    }
    result.message = message;
    if (attempt == kAttempts) return fail_with(result, code, message);
    logger_log(LOG_LEVEL_WARN, kModule, "Sections load attempt %d/%d failed: %s; retrying in %d sec", attempt,
               kAttempts, message, kRetryDelayS);
    if (!wait_for_retry()) return code;
  }

  const std::string &reply = state.response.body;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Received %zu bytes from server", reply.size());
  std::vector<snapshot_entry> snapshot;
  for (const std::string &name : sections_loader_reply_names(reply, filter)) {
    snapshot_entry entry;
    entry.name = name;
    entry.existed = kx_uci_exists(kPackage, name.c_str(), nullptr) == 1;
    if (entry.existed) entry.crc = kx_uci_settings_crc(name.c_str());
    snapshot.push_back(entry);
  }
  int accepted = sections_loader_parse_and_save(reply, filter);
  if (accepted < 0) {
    kx_uci_discard(kPackage);
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate memory");
    result.message = "Memory allocation failed";
    return -3;
  }
  if (accepted > 0 && !snapshot.empty()) {
    std::vector<std::string> server;
    for (const snapshot_entry &entry : snapshot) server.push_back(entry.name);
    dedup_against_user_sections(server);
    dedup_between_server_sections(server);
  }
  int changed = 0;
  for (const snapshot_entry &entry : snapshot) {
    bool exists = kx_uci_exists(kPackage, entry.name.c_str(), nullptr) == 1;
    if (exists != entry.existed || (exists && staged_crc(entry.name.c_str()) != entry.crc)) changed++;
  }
  if (changed == 0) {
    kx_uci_discard(kPackage);
  } else {
    if (kx_uci_commit(kPackage) != 0) {
      kx_uci_discard(kPackage);
      return fail_with(result, -1, "Failed to commit routing sections");
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Committed %d changed section(s) to UCI", changed);
  }
  result.changed = changed;
  if (accepted == 0) {
    result.message = "No sections found in server response";
    logger_log(LOG_LEVEL_WARN, kModule, "%s", result.message.c_str());
  } else if (changed > 0) {
    printf("Successfully loaded %d changed routing section(s)\n", changed);
    fflush(stdout);
  } else {
    result.message = "Server sections processed, UCI unchanged";
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s", result.message.c_str());
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d changed sections from server", changed);
  return 0;
}

namespace {

// Loads the template sections named by the two flags; 0 with a DEBUG
// message when neither is set.
int load_templates(sections_load_result_t &result, bool awg10, bool opera, const char *none_message,
                   const char *filter_log) {
  if (!awg10 && !opera) {
    result = sections_load_result_t{};
    result.message = none_message;
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s", none_message);
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, filter_log, awg10 ? 1 : 0, opera ? 1 : 0);
  std::vector<std::string> filter;
  if (awg10) filter.emplace_back("awg10");
  if (opera) filter.emplace_back("opera");
  return sections_loader_load_from_server(result, &filter);
}

}  // namespace

int sections_loader_autoload_sections(sections_load_result_t &result) {
  bool awg10 = warp_configured();
  bool opera = package_installed("opera-proxy");
  int rc = load_templates(result, awg10, opera, "No installed routing components for sections auto-load",
                          "Sections auto-load component filter: awg10=%d opera=%d");
  result.awg10_wanted = awg10;
  result.opera_wanted = opera;
  return rc;
}

int sections_loader_add_missing_templates(sections_load_result_t &result, bool want_awg10, bool want_opera) {
  bool awg10 = want_awg10 && warp_configured() && kx_uci_exists(kPackage, "awg10", nullptr) != 1;
  bool opera = want_opera && package_installed("opera-proxy") && kx_uci_exists(kPackage, "opera", nullptr) != 1;
  return load_templates(result, awg10, opera, "No missing auto-template sections to add",
                        "Missing auto-template sections: awg10=%d opera=%d");
}
