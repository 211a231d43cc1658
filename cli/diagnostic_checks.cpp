// The read-only check diagnostics (see diagnostic_checks.h).
#include "cli/diagnostic_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apply/singbox_process.h"
#include "cli/diagnostics.h"
#include "cli/diagnostics_common.h"
#include "cli/fakeip_probe.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/interface_control.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/log_reader.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "firewall/nft_fw4_compat.h"
#include "firewall/nft_manager.h"
#include "health/status_document.h"
#include "lists/geoip_data.h"

namespace {

constexpr const char *kPackage = "kestrelix";
constexpr const char *kModule = "cli_diagnostics";
constexpr size_t kChainListingMax = 32767;
constexpr int kShellTimeoutS = 5;
constexpr const char *kPolicyTable = "100";

// Small builders: every key added in the order the report lists it.
struct report {
  json_ptr obj{json_object_new_object()};
  void add_int(const char *k, int v) { json_object_object_add(obj.get(), k, json_object_new_int(v)); }
  void add_int64(const char *k, int64_t v) { json_object_object_add(obj.get(), k, json_object_new_int64(v)); }
  void add_bool(const char *k, bool v) { json_object_object_add(obj.get(), k, json_object_new_boolean(v)); }
  void add_string(const char *k, const std::string &v) {
    json_object_object_add(obj.get(), k, json_object_new_string(v.c_str()));
  }
  void print() { cli_diagnostics_print_json(obj.get()); }
};

bool holds(const std::string &text, const char *a, const char *b) {
  return text.find(a) != std::string::npos && text.find(b) != std::string::npos;
}

// ---------------------------------------------------------------- check_logs

constexpr size_t kLogBufferSize = 128 * 1024;
constexpr int kLogLinesMax = 1000;

void print_log_file_tail() {
  std::vector<char> buffer(kLogBufferSize);
  const std::string path = env_path("/var/log/sing-box.log");
  if (access(path.c_str(), R_OK) == 0 &&
      file_read_tail_lines(path.c_str(), kLogLinesMax, buffer.data(), buffer.size()) > 0) {
    printf("%s\n", buffer.data());
    return;
  }
  std::string out;
  if (bash_executor_run_timeout("journalctl -u sing-box -n 1000 --no-pager 2>/dev/null", 10, &out, kLogBufferSize) ==
          0 &&
      !out.empty()) {
    // Line by line, each redacted as the log readers' lines are.
    redact_carry carry = redact_carry::none;
    for (size_t start = 0; start < out.size();) {
      const size_t end = std::min(out.find('\n', start), out.size());
      printf("%s\n", kx_redact_line(std::string_view(out).substr(start, end - start), &carry).c_str());
      start = end + 1;
    }
    return;
  }
  printf("No logs found\n");
}

// ------------------------------------------------------------ check_sing_box

// "x.y.z" exactly, 1.12.4 or newer.
bool singbox_version_ok(const std::string &text) {
  int major = 0, minor = 0, patch = 0, used = 0;
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  if (sscanf(t.c_str(), "%d.%d.%d%n", &major, &minor, &patch, &used) != 3 || used != static_cast<int>(t.size()))
    return false;
  if (major != 1) return major > 1;
  if (minor != 12) return minor > 12;
  return patch > 3;
}

// ---------------------------------------------------------------- check_geoip

constexpr int kGeoipCodesMax = 64;
constexpr const char *kConfigSource = "engine.excluded_geoip";

int64_t geoip_stale_limit() {
  std::string interval;
  kx_uci_get(kPackage, "settings", "update_interval", interval);
  interval = interval.substr(0, 15);
  constexpr int64_t kDay = 86400;
  if (interval == "1h") return 3600 + kDay;
  if (interval == "6h") return 6 * 3600 + kDay;
  if (interval == "12h") return 12 * 3600 + kDay;
  if (interval == "off") return 0;
  return 2 * kDay;
}

const geoip_index_entry *index_find(const std::vector<geoip_index_entry> &index, const std::string &code) {
  for (const geoip_index_entry &e : index)
    if (e.code == code) return &e;
  return nullptr;
}

// The applied GeoIP codes from the status document; false when the applied
// state cannot be established.
bool geoip_applied_codes(std::vector<std::string> *codes) {
  singbox_runtime_view view;
  int rc = cli_diagnostics_runtime_config_load(&view);
  const bool valid = cli_diagnostics_runtime_config_state(rc, view).valid;
  singbox_runtime_config_free(&view);
  if (!valid) return false;
  std::optional<std::string> text = file_read_all(env_path("/tmp/kestrelix/status.json").c_str());
  json_ptr status = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *globals = json_member(status.get(), "_globals");
  if (!json_object_is_type(globals, json_type_object)) return false;
  for (const std::string &code : json_array_strings(json_member(globals, "geoip")))
    if (static_cast<int>(codes->size()) < kGeoipCodesMax) codes->push_back(code.substr(0, 7));
  return true;
}

json_object *geoip_code_json(const std::string &code, bool configured, bool applied, bool applied_known,
                             const std::vector<geoip_index_entry> &index, int64_t now, int64_t limit) {
  report r;
  r.add_string("code", code);
  r.add_bool("configured", configured);
  r.add_bool("applied", applied_known && applied);
  r.add_bool("needs_apply", applied_known && applied != configured);
  json_object *sources = json_object_new_array();
  if (configured) json_object_array_add(sources, json_object_new_string(kConfigSource));
  json_object_object_add(r.obj.get(), "sources", sources);
  const geoip_index_entry *e = index_find(index, code);
  r.add_string("label", e ? e->label : "");
  r.add_string("version", e ? e->version : "");
  int64_t m4 = 0, m6 = 0;
  const int v4 = geoip_data_file_count(code.c_str(), false, &m4);
  const int v6 = geoip_data_file_count(code.c_str(), true, &m6);
  r.add_int("v4_count", std::max(v4, 0));
  r.add_int("v6_count", std::max(v6, 0));
  const bool present = v4 != GEOIP_FILE_MISSING || v6 != GEOIP_FILE_MISSING;
  const int64_t age = present ? now - std::max(v4 != GEOIP_FILE_MISSING ? m4 : 0, v6 != GEOIP_FILE_MISSING ? m6 : 0) : -1;
  r.add_int64("fetched_age_sec", age);
  // A file the global excludes cannot apply is no loaded list, however new.
  const bool unreadable = v4 == GEOIP_FILE_UNREADABLE || v6 == GEOIP_FILE_UNREADABLE;
  const char *status = !present     ? "missing"
                       : unreadable ? "unreadable"
                                    : (limit > 0 && age >= 0 && age > limit ? "stale" : "loaded");
  r.add_string("status", status);
  return r.obj.release();
}

// ------------------------------------------------------------- check_routing

// The word after `key` in the line (up to 31 characters), "" when absent.
std::string word_after(const std::string &line, const char *key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += strlen(key);
  size_t end = line.find_first_of(" \t\r\n", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at).substr(0, 31);
}

int shell_count(const char *command) {
  std::string out;
  if (cli_diagnostics_shell_capture(command, &out, kShellTimeoutS) <= 0) return 0;
  return safe_atoi_default(out, 0);
}

// Routes of the policy table: by its name first, then by its number.
bool table_count_positive(const char *filter) {
  if (shell_count(str_format("ip route show table kestrelix 2>/dev/null | %s", filter).c_str()) > 0) return true;
  return shell_count(str_format("ip route show table %s 2>/dev/null | %s", kPolicyTable, filter).c_str()) > 0;
}

std::string hex_mark(uint32_t mark) { return str_format("0x%x", mark); }

}  // namespace

int geoip_data_file_count(const char *code, bool ipv6, int64_t *mtime) {
  if (mtime) *mtime = 0;
  if (!geoip_code_is_valid(code)) return GEOIP_FILE_MISSING;
  struct stat st {};
  if (stat(geoip_list_path(code, ipv6).c_str(), &st) != 0) return GEOIP_FILE_MISSING;
  if (mtime) *mtime = st.st_mtime;
  int entries = 0;
  switch (geoip_load_list(code, ipv6, [&entries](std::string_view) { ++entries; })) {
    case geoip_list_status::read: return entries;
    case geoip_list_status::missing: return GEOIP_FILE_MISSING;
    default: return GEOIP_FILE_UNREADABLE;
  }
}

void cli_diagnostics_check_logs() {
  std::vector<char> buffer(kLogBufferSize);
  std::vector<const char *> patterns = {" kestrelix[", " kestrelix-tg[", " amnezia-premium-importer["};
  const struct {
    const char *option, *pattern;
  } kEngineLogs[] = {{"singbox_logging", "sing-box"},
                     {"xray_logging", "xray"},
                     {"trusttunnel_logging", "trusttunnel"},
                     {"fptn_logging", "fptn-"}};
  for (const auto &e : kEngineLogs)
    if (kx_uci_get_bool(kPackage, "engine", e.option, 0) == 1) patterns.push_back(e.pattern);
  if (log_reader(patterns.data(), static_cast<int>(patterns.size()), kLogLinesMax, buffer.data(), buffer.size()) > 0) {
    printf("%s\n", buffer.data());
    return;
  }
  if (kx_uci_get_bool(kPackage, "engine", "singbox_logging", 0) == 1) {
    print_log_file_tail();
    return;
  }
  printf("No logs found\n");
}

void cli_diagnostics_check_sing_box() {
  report r;
  std::string out;
  const bool installed = bash_executor_run_timeout("command -v sing-box 2>/dev/null", 5, &out, 255) >= 0 && !out.empty();
  r.add_int("sing_box_installed", installed);
  if (installed) {
    const int timeout = kx_uci_get_int_logged("engine", "singbox_version_timeout", 10, 3, 60, kModule);
    bash_executor_run_timeout("sing-box version 2>/dev/null | head -n 1 | awk '{print $3}' | sed 's/^v//'", timeout,
                              &out, 255);
    r.add_int("sing_box_version_ok", singbox_version_ok(out));
  }
  r.add_int("sing_box_service_exist", access(env_path("/etc/init.d/sing-box").c_str(), X_OK) == 0);
  r.add_int("sing_box_process_running", singbox_is_running() == 1);
  r.add_int("sing_box_ports_listening",
            tcp_port_listening("127.0.0.42", 53) && tcp_port_listening(nullptr, cli_diagnostics_tproxy_port()));
  r.print();
}

void cli_diagnostics_check_geoip() {
  const int64_t limit = geoip_stale_limit();
  const int64_t now = env_wall_time();
  std::vector<geoip_index_entry> index;
  if (geoip_load_index(index) != 0) index.clear();
  std::vector<std::string> configured;
  char list[512] = {0};
  if (kx_uci_get_list(kPackage, "engine", "excluded_geoip", list, sizeof list) == 0) {
    for (char *save = nullptr, *tok = strtok_r(list, " \t\n", &save); tok; tok = strtok_r(nullptr, " \t\n", &save)) {
      std::string code = std::string(tok).substr(0, 7);
      bool seen = false;
      for (const std::string &c : configured) seen = seen || c == code;
      if (!seen && static_cast<int>(configured.size()) < kGeoipCodesMax) configured.push_back(code);
    }
  }
  std::vector<std::string> applied;
  const bool applied_known = geoip_applied_codes(&applied);
  auto in = [](const std::vector<std::string> &v, const std::string &c) {
    for (const std::string &x : v)
      if (x == c) return true;
    return false;
  };
  std::vector<std::string> all = configured;
  for (const std::string &c : applied)
    if (!in(all, c) && static_cast<int>(all.size()) < kGeoipCodesMax) all.push_back(c);
  report r;
  json_object *codes = json_object_new_array();
  for (const std::string &c : all)
    json_object_array_add(codes, geoip_code_json(c, in(configured, c), in(applied, c), applied_known, index, now, limit));
  json_object_object_add(r.obj.get(), "codes", codes);
  r.add_bool("applied_state_known", applied_known);
  r.print();
}

void cli_diagnostics_check_runtime_config() {
  singbox_runtime_view view;
  const int rc = cli_diagnostics_runtime_config_load(&view);
  const cli_runtime_config_state s = cli_diagnostics_runtime_config_state(rc, view);
  singbox_dns_server_info main, boot, whitelist, endpoint;
  bool ipv6 = false, fakeip = false, fakeip6 = false;
  if (s.valid) {
    singbox_runtime_get_dns_server(&view, "dns-main", &main);
    singbox_runtime_get_dns_server(&view, "bootstrap-dns", &boot);
    singbox_runtime_get_dns_server(&view, "bootstrap-runtime-dns", &whitelist);
    singbox_runtime_get_dns_server(&view, "endpoint-dns", &endpoint);
    json_object *inbounds = singbox_runtime_get_array(&view, "inbounds");
    for (size_t i = 0; inbounds && i < json_object_array_length(inbounds); ++i) {
      const char *tag = json_get_string(json_object_array_get_idx(inbounds, i), "tag");
      if (!tag) continue;
      const std::string t = tag;
      if (t == "tproxy-in6" || (t.rfind("tproxy-", 0) == 0 && t.size() > 10 && t.compare(t.size() - 3, 3, "-v6") == 0))
        ipv6 = true;
    }
    fakeip = singbox_runtime_find_fakeip_server(&view) != nullptr;
    fakeip6 = singbox_runtime_fakeip_has_ipv6(&view);
  }
  report r;
  r.add_bool("runtime_changing", s.changing);
  r.add_bool("runtime_config_available", s.available);
  r.add_bool("runtime_config_valid", s.valid);
  r.add_int("runtime_config_files", rc == 0 ? static_cast<int>(view.files_seen) : 0);
  r.add_int("runtime_config_malformed", rc == 0 ? static_cast<int>(view.files_invalid) : 0);
  if (rc == 0 && !view.first_invalid.empty()) r.add_string("runtime_config_first_malformed", view.first_invalid);
  r.add_bool("applied_ipv6_enabled", ipv6);
  r.add_bool("applied_fakeip_enabled", fakeip);
  r.add_bool("applied_fakeip6_enabled", fakeip6);
  cli_diagnostics_add_dns_server_keys(r.obj.get(), "applied_dns", main);
  cli_diagnostics_add_dns_server_keys(r.obj.get(), "applied_bootstrap_dns", boot);
  cli_diagnostics_add_dns_server_keys(r.obj.get(), "applied_whitelist_dns", whitelist);
  cli_diagnostics_add_dns_server_keys(r.obj.get(), "applied_endpoint_dns", endpoint);
  singbox_runtime_config_free(&view);
  r.print();
}

void cli_diagnostics_check_nft_rules() {
  cli_runtime_marks marks;
  cli_diagnostics_runtime_marks(&marks);
  const bool table = nft_wrapper_table_exists("inet", "kestrelix") == 1;
  std::string mangle, mangle_out, proxy, fw4;
  const bool mangle_ok = table && nft_wrapper_run("list chain inet kestrelix mangle", &mangle, kChainListingMax) == 0 &&
                         holds(mangle, "counter packets", "mark set");
  const bool mangle_out_ok = table &&
                             nft_wrapper_run("list chain inet kestrelix mangle_output", &mangle_out, kChainListingMax) == 0 &&
                             holds(mangle_out, "counter packets", "mark set");
  const bool proxy_ok = table && nft_wrapper_run("list chain inet kestrelix proxy", &proxy, kChainListingMax) == 0 &&
                        (holds(proxy, "counter packets", "mark") || holds(proxy, "tproxy", "counter"));
  const bool fw4_ok = table && nft_wrapper_run("list chain inet fw4 input", &fw4, kChainListingMax) == 0;
  report r;
  r.add_int("table_exist", table);
  r.add_int("rules_mangle_exist", mangle_ok);
  r.add_int("rules_mangle_counters", mangle_ok);
  r.add_int("rules_mangle_output_exist", mangle_out_ok);
  r.add_int("rules_mangle_output_counters", mangle_out_ok);
  r.add_int("rules_proxy_exist", proxy_ok);
  r.add_int("rules_proxy_counters", proxy_ok);
  r.add_int("rules_fw4_input_exist", fw4_ok);
  r.add_int("rules_fw4_tproxy_accept_exist", fw4_ok && holds(fw4, "kestrelix-tproxy", "accept"));
  r.add_int("rules_other_mark_exist", nft_count_foreign_mark_rules() > 0);
  std::string input;
  nft_tailscale_scan scan;
  const bool listed = nft_exec("list chain ip filter INPUT", &input, kChainListingMax) == 0;
  if (listed) nft_tailscale_scan_input(input, marks.applied_tproxy_mark, scan);
  r.add_bool("tailscale_input_found", listed && scan.jump_present);
  r.add_int("tailscale_tproxy_exception_count", listed ? scan.own_rules : 0);
  r.add_bool("tailscale_tproxy_order_correct", listed && nft_tailscale_scan_ok(scan, nft_fw4_section_accept_present() == 1));
  r.add_bool("tailscale_tproxy_required", listed && scan.jump_present && marks.applied_proxy_router_traffic);
  r.add_int64("applied_tproxy_mark", marks.applied_tproxy_mark);
  r.add_int64("configured_tproxy_mark", marks.configured_tproxy_mark);
  r.add_bool("applied_proxy_router_traffic", marks.applied_proxy_router_traffic);
  r.add_bool("configured_proxy_router_traffic", marks.configured_proxy_router_traffic);
  bool needs_apply = false;
  if (marks.applied_tproxy_mark_present)
    needs_apply = marks.applied_tproxy_mark != marks.configured_tproxy_mark;
  else if (marks.applied_proxy_router_traffic_present)
    needs_apply = marks.applied_proxy_router_traffic != marks.configured_proxy_router_traffic;
  r.add_bool("network_policy_needs_apply", needs_apply);
  r.print();
}

void cli_diagnostics_check_routing() {
  cli_runtime_marks marks;
  cli_diagnostics_runtime_marks(&marks);
  const std::string expected = hex_mark(marks.applied_tproxy_mark);
  std::string line, fwmark, table;
  bool rule = false, mark_rule = false;
  if (cli_diagnostics_shell_capture("ip rule show 2>/dev/null | grep -m1 'fwmark '", &line, kShellTimeoutS) > 0) {
    fwmark = word_after(line, "fwmark ");
    table = word_after(line, "lookup ");
  }
  auto take = [&](const std::string &l, const char *def_table) {
    if (std::string f = word_after(l, "fwmark "); !f.empty()) fwmark = f;
    std::string t = word_after(l, "lookup ");
    if (!t.empty()) table = t;
    else if (def_table) table = def_table;
  };
  const std::string rule_cmd = str_format(
      "ip rule show 2>/dev/null | grep -m1 -E 'fwmark .* lookup (%s|%s)([[:space:]]|$)'", "kestrelix", kPolicyTable);
  if (cli_diagnostics_shell_capture(rule_cmd.c_str(), &line, kShellTimeoutS) > 0) {
    rule = true;
    take(line, nullptr);
  }
  const std::string mark_cmd = str_format(
      "ip rule show 2>/dev/null | grep -m1 -Ei 'fwmark %s(/|[[:space:]]).* lookup (%s|%s)([[:space:]]|$)'",
      expected.c_str(), "kestrelix", kPolicyTable);
  if (cli_diagnostics_shell_capture(mark_cmd.c_str(), &line, kShellTimeoutS) > 0) {
    rule = mark_rule = true;
    take(line, "kestrelix");
  }
  report r;
  r.add_int("ip_rule_exist", rule);
  r.add_int("ip_route_exist", table_count_positive("grep -c ."));
  r.add_int("mark_rule_exist", mark_rule);
  r.add_int("tproxy_route_exist", table_count_positive("grep -c 'local default'"));
  r.add_int("local_route_exist", shell_count("ip route show table local 2>/dev/null | grep -c local") > 0);
  r.add_string("fwmark", fwmark);
  r.add_string("expected_fwmark", expected);
  r.add_string("configured_fwmark", hex_mark(marks.configured_tproxy_mark));
  r.add_bool("needs_apply", marks.applied_tproxy_mark_present && marks.applied_tproxy_mark != marks.configured_tproxy_mark);
  r.add_string("table", table);
  r.print();
}

void cli_diagnostics_check_fakeip() {
  cli_fakeip_flags flags;
  kx_uci_foreach_section(kPackage, "section", cli_diagnostics_collect_fakeip_flags, &flags);
  singbox_runtime_view view;
  const int rc = cli_diagnostics_runtime_config_load(&view);
  const cli_runtime_config_state s = cli_diagnostics_runtime_config_state(rc, view);
  const bool server = s.valid && singbox_runtime_find_fakeip_server(&view) != nullptr;
  const bool server6 = server && singbox_runtime_fakeip_has_ipv6(&view);
  singbox_runtime_config_free(&view);
  report r;
  r.add_bool("runtime_changing", s.changing);
  r.add_bool("runtime_config_available", s.available);
  r.add_bool("runtime_config_valid", s.valid);
  r.add_bool("configured_fakeip_enabled", flags.configured);
  r.add_bool("configured_fakeip6_enabled", flags.configured6);
  r.add_bool("applied_fakeip_enabled", server);
  r.add_bool("applied_fakeip6_enabled", server6);
  std::string ip, ip6;
  bool ok = false, ok6 = false;
  if (!server) {
    r.add_int("not_used", s.valid ? 1 : 0);
  } else {
    const std::string name = cli_diagnostics_fakeip_probe_name();
    char answer[64] = {0};
    if (!name.empty() && cli_diagnostics_dns_query(name.c_str(), "127.0.0.42", 53, 1, answer, sizeof answer) == 0) {
      ip = answer;
      ok = cli_diagnostics_ipv4_in_fakeip_range(answer) == 1;
    }
    answer[0] = '\0';
    if (server6 && !name.empty() && cli_diagnostics_dns_query(name.c_str(), "127.0.0.42", 53, 28, answer, sizeof answer) == 0) {
      ip6 = answer;
      ok6 = cli_diagnostics_ipv6_in_fakeip_range(answer) == 1;
    }
  }
  r.add_int("fakeip", ok);
  r.add_int("fakeip6", ok6);
  r.add_string("ip", ip);
  r.add_string("ip6", ip6);
  r.print();
}

void cli_diagnostics_check_desync_mark(int, char **) {
  cli_runtime_marks marks;
  cli_diagnostics_runtime_marks(&marks);
  report r;
  r.add_string("kestrelix_mark", marks.applied_desync_mark);
  r.add_string("configured_kestrelix_mark", marks.configured_desync_mark);
  r.add_bool("needs_apply", marks.applied_desync_mark_present && marks.applied_desync_mark != marks.configured_desync_mark);
  auto foreign_mark = [&](const char *config, const char *package, const char *section, const char *option,
                          const char *key) {
    if (access(env_path(config).c_str(), F_OK) != 0) return;
    std::string v;
    if (kx_uci_get(package, section, option, v) != 0 || v.empty()) v = "unknown";
    r.add_string(key, v.substr(0, 31));
  };
  foreign_mark("/etc/config/zapret2", "zapret2", "main", "desync_mark", "zapret2_mark");
  foreign_mark("/etc/config/zapret", "zapret", "config", "DESYNC_MARK", "zapret_mark");
  r.print();
}
