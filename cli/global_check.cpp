// The global_check report (see global_check.h).
#include "cli/global_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apply/singbox_process.h"
#include "cli/diagnostics.h"
#include "cli/diagnostics_common.h"
#include "cli/dnsmasq_upstreams.h"
#include "cli/fakeip_probe.h"
#include "components/dpi_probe.h"
#include "components/opera_proxy_manager.h"
#include "components/zapret2_manager.h"
#include "core/bash_executor.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_fallback.h"
#include "core/icmp_ping.h"
#include "core/interface_control.h"
#include "core/netlink_utils.h"
#include "core/process_identity.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "dns/dns_effective.h"
#include "firewall/nft_manager.h"
#include "health/clash_api.h"
#include "health/health_checks.h"

namespace {

constexpr const char *kPackage = "kestrelix";
constexpr const char *kEngineListener = "127.0.0.42";
constexpr const char *kBootstrapListener = "127.0.0.43";
constexpr int kDnsPort = 53;
constexpr int kQtypeA = 1;
constexpr int kQtypeAAAA = 28;
// A host that resolves from anywhere.
constexpr const char *kProbeName = "openwrt.org";
constexpr uint32_t kPolicyTable = 100;
constexpr size_t kChainListingMax = 32767;
constexpr const char *kOperaProxyUrl = "http://127.0.0.1:18080";
constexpr const char *kFailsafeProxy = "/usr/bin/dns-failsafe-proxy";
constexpr const char *const kSplitFiles[] = {"00-log.json", "10-dns.json", "20-inbounds.json", "30-outbounds.json",
                                             "40-route.json"};
constexpr const char *kRule = "══════════════════════════════════════════════════════════════";

struct tally {
  int ok = 0;
  int errors = 0;
  int skipped = 0;
};

void label(const char *text) { printf("%-25s", text); }
void pass(tally &t, const char *text) { printf("%s\n", text), ++t.ok; }
void fail(tally &t, const char *text) { printf("%s\n", text), ++t.errors; }
void skip(tally &t, const char *text) { printf("%s\n", text), ++t.skipped; }
void header(const char *title) { printf("%s\n", title); }

// ---------------------------------------------------------------- core

void check_core(tally &t) {
  header("\n-- Core Services -----------------------------------------\n");
  label("Internet (ICMP)");
  health_check_internet() ? pass(t, "✓ OK") : fail(t, "✗ Fail");
  label("Sing-box Process");
  if (int pid = singbox_get_pid(); pid > 0) {
    printf("✓ Running (PID: %d)\n", pid);
    ++t.ok;
  } else {
    fail(t, "✗ Not running");
  }
  label("Sing-box DNS Port");
  tcp_port_listening(kEngineListener, kDnsPort) ? pass(t, "✓ 127.0.0.42:53") : fail(t, "✗ Not listening");
  // The port the running engine was given, not a fixed one.
  const int port = cli_diagnostics_tproxy_port();
  label("Sing-box TPROXY Port");
  if (tcp_port_listening(nullptr, port)) {
    printf("✓ :%d\n", port);
    ++t.ok;
  } else {
    fail(t, "✗ Not listening");
  }
}

// ---------------------------------------------------------------- DNS

struct dns_inputs {
  std::string strategy = "ipv4_only";
  std::string type = "udp";
  int qtype = kQtypeA;
};

dns_inputs read_dns_inputs() {
  dns_inputs in;
  std::string v;
  if (kx_uci_get(kPackage, "engine", "dns_strategy", v) == 0) in.strategy = v.substr(0, 31);
  if (kx_uci_get(kPackage, "engine", "dns_type", v) == 0) in.type = v.substr(0, 31);
  in.qtype = in.strategy == "ipv6_only" ? kQtypeAAAA : kQtypeA;
  return in;
}

bool probe_resolves(const dns_inputs &in, const char *server, int port, const char *transport) {
  char out[64] = {0};
  if (transport)
    return cli_diagnostics_dns_query_transport(kProbeName, server, port, transport, in.qtype, out, sizeof out) == 0;
  return cli_diagnostics_dns_query(kProbeName, server, port, in.qtype, out, sizeof out) == 0;
}

void check_dns_resolution(tally &t, const dns_inputs &in) {
  label("DNS Resolution");
  bool ok;
  if (in.qtype == kQtypeAAAA) {
    ok = probe_resolves(in, kEngineListener, kDnsPort, nullptr);
  } else {
    char out[16] = {0};
    ok = resolve_ipv4(kProbeName, kEngineListener, out) == 0;
  }
  ok ? pass(t, "✓ OK") : fail(t, "✗ Fail");
}

bool section_fakeip_disabled(const std::string &name) {
  return kx_uci_get_bool(kPackage, name.c_str(), "disable_fakeip", 0) == 1;
}

void check_fakeip_section(tally &t, const dns_inputs &in, const std::string &name) {
  printf("  %-20s ", name.c_str());
  if (section_fakeip_disabled(name)) return skip(t, "- Disabled");
  const std::string domain = cli_diagnostics_section_probe_domain(name.c_str());
  if (domain.empty()) return skip(t, "- No domains");
  char answer[64] = {0};
  const bool answered =
      cli_diagnostics_dns_query(domain.c_str(), kEngineListener, kDnsPort, in.qtype, answer, sizeof answer) == 0;
  const bool fake = answered && (in.qtype == kQtypeAAAA ? cli_diagnostics_ipv6_in_fakeip_range(answer)
                                                        : cli_diagnostics_ipv4_in_fakeip_range(answer));
  if (fake) {
    printf("✓ %s -> %s\n", domain.c_str(), answer);
    ++t.ok;
  } else if (answer[0]) {
    printf("✗ %s -> %s (not FakeIP)\n", domain.c_str(), answer);
    ++t.errors;
  } else {
    printf("✗ %s (no response)\n", domain.c_str());
    ++t.errors;
  }
}

void check_fakeip(tally &t, const dns_inputs &in, const cli_name_list &sections) {
  printf("FakeIP:\n");
  if (sections.count == 0) {
    printf("  - No enabled sections\n");
    t.skipped = 1;
    return;
  }
  bool all_disabled = true;
  for (int i = 0; i < sections.count; ++i) all_disabled = all_disabled && section_fakeip_disabled(sections.names[i]);
  if (all_disabled) {
    printf("  - Not used (all sections have FakeIP disabled)\n");
    t.skipped = 1;
    return;
  }
  t.skipped = 0;
  for (int i = 0; i < sections.count; ++i) check_fakeip_section(t, in, sections.names[i]);
}

void check_bootstrap(tally &t, const dns_inputs &in) {
  label("Bootstrap DNS");
  std::string configured;
  kx_uci_get(kPackage, "engine", "bootstrap_dns_server", configured);
  configured = configured.substr(0, 127);
  char type[16] = "udp", server[256] = "";
  const bool known = dns_effective_bootstrap(type, server, sizeof server) == 1;
  const bool encrypted = dns_type_is_encrypted(in.type.c_str());
  char ip[64] = {0};
  int port = kDnsPort;
  const bool missing = encrypted && configured.empty();
  const bool invalid = encrypted && !missing && !dns_parse_ipv4_server(configured.c_str(), ip, sizeof ip, &port);
  bool works = false;
  if (known) {
    port = kDnsPort;
    const bool plain = strcmp(type, "udp") == 0 || strcmp(type, "tcp") == 0;
    if (plain && dns_parse_ipv4_server(server, ip, sizeof ip, &port))
      works = probe_resolves(in, ip, port, type);
    else
      works = probe_resolves(in, kBootstrapListener, kDnsPort, nullptr);
  }
  if (!encrypted) {
    if (!*server) return fail(t, "✗ current DNS is not probe-compatible for plain mode");
    works ? printf("✓ not required for %s, using effective resolver %s\n", in.type.c_str(), server)
          : printf("✗ effective resolver %s not responding\n", server);
  } else if (missing) {
    works ? printf("! not configured, using %s\n", server) : printf("✗ not configured, effective %s not responding\n", server);
  } else if (invalid) {
    works ? printf("! %s invalid, using %s\n", configured.c_str(), server)
          : printf("✗ %s invalid, effective %s not responding\n", configured.c_str(), server);
  } else {
    works ? printf("✓ %s working\n", server) : printf("✗ %s not responding\n", server);
  }
  works ? ++t.ok : ++t.errors;
}

void check_dnsmasq(tally &t) {
  label("Dnsmasq Config");
  std::string address;
  int port = 0;
  if (access(env_path(kFailsafeProxy).c_str(), X_OK) == 0) {
    kx_uci_get("dns-failsafe-proxy", "main", "listen_ip", address);
    address = address.substr(0, 63);
    std::string p;
    if (kx_uci_get("dns-failsafe-proxy", "main", "listen_port", p) == 0) port = safe_atoi_default(p, 0);
  }
  dnsmasq_upstream_check c;
  cli_diagnostics_dnsmasq_upstreams(&c, address.c_str(), port);
  if (!c.list_read) return fail(t, "✗ Cannot read");
  if (c.redirect_state == DNSMASQ_REDIRECT_EXPECTED) {
    printf("✓ Forwarding via dns-failsafe-proxy (%s)\n", c.matched_upstream.c_str());
    ++t.ok;
  } else if (c.redirect_state == DNSMASQ_REDIRECT_SINGBOX) {
    printf("✓ Forwarding to sing-box (%s)\n", c.matched_upstream.c_str());
    ++t.ok;
  } else if (c.upstream_count == 0) {
    fail(t, "✗ Not configured");
  } else {
    std::string all = c.all_upstreams;
    for (char &ch : all)
      if (ch == '\n') ch = ',';
    printf("✗ No kestrelix forward among: %s\n", all.empty() ? "(empty)" : all.c_str());
    ++t.errors;
  }
}

void check_dns(tally &t, const cli_name_list &sections) {
  header("\n-- DNS ---------------------------------------------------\n");
  const dns_inputs in = read_dns_inputs();
  check_dns_resolution(t, in);
  check_fakeip(t, in, sections);
  check_bootstrap(t, in);
  check_dnsmasq(t);
}

// ---------------------------------------------------------------- nft

bool chain_holds(const char *chain, const char *a, const char *b, std::string *listing) {
  std::string out;
  const bool ok = nft_wrapper_run(str_format("list chain inet kestrelix %s", chain).c_str(), &out, kChainListingMax) == 0 &&
                  out.find(a) != std::string::npos && out.find(b) != std::string::npos;
  if (listing) *listing = out;
  return ok;
}

void check_nft(tally &t) {
  header("\n-- NFTables ----------------------------------------------\n");
  const bool table = nft_wrapper_table_exists("inet", "kestrelix") == 1;
  label("NFT Table");
  table ? pass(t, "✓ inet kestrelix") : fail(t, "✗ Not exists");
  label("NFT Chains+Rules");
  if (!table) {
    fail(t, "✗ table missing");
  } else {
    cli_runtime_marks marks;
    cli_diagnostics_runtime_marks(&marks);
    const uint32_t m = marks.applied_tproxy_mark;
    std::string mangle;
    const bool mangle_ok = chain_holds("mangle", "counter packets", "mark set", &mangle);
    const bool mark_ok = mangle_ok && (mangle.find(str_format("mark set 0x%x", m)) != std::string::npos ||
                                       mangle.find(str_format("mark set 0x%08x", m)) != std::string::npos);
    const bool output_ok = chain_holds("mangle_output", "counter packets", "mark set", nullptr);
    const bool proxy_ok = chain_holds("proxy", "counter", "tproxy", nullptr);
    if (mangle_ok && mark_ok && output_ok && proxy_ok) {
      printf("✓ chains OK, mark 0x%x matches\n", m);
      ++t.ok;
    } else {
      printf("✗ missing:%s%s%s", mangle_ok ? "" : " mangle", output_ok ? "" : " mangle_output",
             proxy_ok ? "" : " proxy(tproxy)");
      if (!mark_ok) printf(" mark=0x%x", m);
      printf("\n");
      ++t.errors;
    }
  }
  label("External Mark Rules");
  if (int n = nft_count_foreign_mark_rules(); n > 0) {
    printf("✓ %d rules\n", n);
    ++t.ok;
  } else {
    skip(t, "- None (OK)");
  }
}

// ---------------------------------------------------------------- routing

bool shell_nonempty(const char *command) {
  std::string out;
  return bash_executor_run_timeout(command, 5, &out, 255) == 0 && !out.empty();
}

void check_routing(tally &t) {
  header("\n-- Policy Routing ----------------------------------------\n");
  label("IP Rule (fwmark)");
  nl_rule4_exists(0, kPolicyTable) == 1 ? pass(t, "✓ Active") : fail(t, "✗ Not configured");
  label("Route Table");
  if (shell_nonempty("ip route show table kestrelix 2>/dev/null | head -1"))
    pass(t, "✓ Configured");
  else if (shell_nonempty("ip route show table 100 2>/dev/null | head -1"))
    pass(t, "✓ Table 100");
  else
    fail(t, "✗ Empty");
  label("TPROXY Local Route");
  shell_nonempty("ip route show table 100 2>/dev/null | grep 'local default'") ? pass(t, "✓ Active")
                                                                                : fail(t, "✗ Not configured");
}

// ---------------------------------------------------------------- proxy & VPN

void check_vpn_interfaces(tally &t, const cli_name_list &sections) {
  printf("VPN Interfaces:\n");
  bool any = false;
  for (int i = 0; i < sections.count; ++i) {
    const char *name = sections.names[i].c_str();
    std::string kind, iface;
    if (kx_uci_get(kPackage, name, "connection_type", kind) != 0 || kind != "vpn") continue;
    if (kx_uci_get(kPackage, name, "interface", iface) != 0 || iface.empty() || !is_valid_interface_name(iface))
      continue;
    any = true;
    printf("  %-22s ", iface.c_str());
    const int up = nl_is_interface_up(iface.c_str());
    if (up == 1) {
      printf("✓ UP (%s)\n", name);
      printf("    └─ Ping              ");
      if (icmp_ping(iface.c_str(), "1.1.1.1", 1, 3, nullptr, nullptr, nullptr, nullptr) == 1) {
        printf("✓ OK\n");
        t.ok += 2;
      } else {
        printf("✗ No response\n");
        ++t.ok, ++t.errors;
      }
    } else {
      printf(up == 0 ? "✗ DOWN (%s)\n" : "✗ Not found (%s)\n", name);
      ++t.errors;
    }
  }
  if (!any) skip(t, "  -                      - Not configured");
}

void check_opera(tally &t) {
  label("Opera Proxy");
  if (process_is_running("opera-proxy") == 1) {
    printf("✓ Running\n");
    printf("  └─ HTTP via Proxy      ");
    if (generate204_probe(kOperaProxyUrl, 5, 5, nullptr, nullptr, nullptr, nullptr)) {
      printf("✓ OK\n");
      t.ok += 2;
    } else {
      printf("✗ Failed\n");
      ++t.ok, ++t.errors;
    }
    return;
  }
  opera_proxy_check_installed() == 1 ? fail(t, "✗ Not running") : skip(t, "- Not installed");
}

void check_zapret(tally &t) {
  label("Zapret2 (DPI)");
  if (process_is_running("nfqws2") == 1) {
    printf("✓ Running\n");
    printf("  └─ DPI Test            ");
    dpi_probe_result probe;
    const int r = dpi_checker_probe_url(ZAPRET2_DEFAULT_TEST_URL, 5, &probe);
    if (r == 1) {
      printf("✓ Bypassed\n");
      t.ok += 2;
    } else if (r == 0) {
      printf("✗ Blocked\n");
      ++t.ok, ++t.errors;
    } else {
      printf("? Error\n");
      ++t.ok, ++t.skipped;
    }
    return;
  }
  access(env_path("/usr/bin/zapret2").c_str(), F_OK) == 0 ? fail(t, "✗ Not running") : skip(t, "- Not installed");
}

void check_proxies(tally &t, const cli_name_list &sections) {
  header("\n-- Proxy & VPN -------------------------------------------\n");
  check_vpn_interfaces(t, sections);
  check_opera(t);
  check_zapret(t);
}

// ---------------------------------------------------------------- configuration

void check_configuration(tally &t) {
  header("\n-- Configuration -----------------------------------------\n");
  label("Routing Sections");
  if (int n = kx_uci_foreach_section(kPackage, "section", nullptr, nullptr); n > 0) {
    printf("✓ %d configured\n", n);
    ++t.ok;
  } else {
    skip(t, "- None");
  }
  label("Sing-box Config");
  int files = 0;
  for (const char *f : kSplitFiles)
    if (access(env_path(std::string(SINGBOX_CONFIG_DIR) + "/" + f).c_str(), F_OK) == 0) ++files;
  if (files == 5) {
    printf("✓ %d files\n", files);
    ++t.ok;
  } else {
    printf("✗ Missing files (%d/5)\n", files);
    ++t.errors;
  }
  label("Clash API");
  if (kx_uci_get_bool(kPackage, "engine", "enable_yacd", 0) != 1) {
    skip(t, "- Disabled");
  } else {
    int count = 0;
    if (clash_api_auto_init() == 0) {
      json_ptr proxies = clash_api_get_proxies();
      cli_diagnostics_clash_release();
      json_object *members = json_object_object_get(proxies.get(), "proxies");
      if (json_object_is_type(members, json_type_object)) count = json_object_object_length(members);
    }
    if (count > 0) {
      printf("✓ %d proxies\n", count);
      ++t.ok;
    } else {
      fail(t, "✗ No response");
    }
  }
  label("WG Endpoints");
  cli_name_list hosts;
  kx_uci_foreach_section_prefix("network", "wireguard_", cli_diagnostics_collect_endpoint_host_typed, &hosts);
  kx_uci_foreach_section_prefix("network", "amneziawg_", cli_diagnostics_collect_endpoint_host_typed, &hosts);
  if (hosts.count > 0) {
    printf("✓ %d configured\n", hosts.count);
    ++t.ok;
  } else {
    skip(t, "- None");
  }
}

void print_totals(const tally &t) {
  printf("\n%s\n", kRule);
  printf("  TOTAL:  OK: %-3d   Errors: %-3d   Skipped: %-3d\n", t.ok, t.errors, t.skipped);
  printf("%s\n", kRule);
  if (t.errors > 0)
    printf("\n  ✗ Problems detected: %d\n", t.errors);
  else
    printf("\n  ✓ All systems are working normally\n");
  printf("\n");
}

}  // namespace

void cli_diagnostics_global_check(int, char **) {
  tally t;
  cli_name_list sections;
  kx_uci_foreach_section(kPackage, "section", cli_diagnostics_collect_routed_section, &sections);
  printf("\n%s\n              GLOBAL CHECK - Kestrelix\n%s\n", kRule, kRule);
  check_core(t);
  check_dns(t, sections);
  check_nft(t);
  check_routing(t);
  check_proxies(t, sections);
  check_configuration(t);
  print_totals(t);
  fflush(stdout);
}
