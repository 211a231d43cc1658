// The diagnostic primitives of the `test` command: each runs one operation of
// the lower layers with the operator's arguments and prints its raw result.
// They keep no state and never change the exit status.
#include "selftest/diagnostic_primitives.h"

#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "components/dpi_probe.h"
#include "components/zapret2_manager.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/icmp_ping.h"
#include "core/interface_control.h"
#include "core/log_reader.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/string_utils.h"
#include "core/sysctl.h"
#include "core/uci_access.h"
#include "firewall/nft_backend.h"
#include "firewall/nft_manager.h"
#include "health/clash_api.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kModule = "nft_wrapper";
constexpr mode_t kDirMode = 0755;
constexpr size_t kWhichMax = 4096;
constexpr size_t kListTableMax = 8192;
constexpr size_t kCommandMax = 1023;
constexpr size_t kRunOutputMax = 4096;
constexpr size_t kAddElementMax = 511;
constexpr size_t kFlushSetMax = 255;
constexpr size_t kSyntaxFileMax = 8191;
constexpr size_t kNftErrorMax = 1023;
constexpr int kPingTimeoutS = 3;
constexpr int kPingFullCount = 4;
constexpr int kHttpTimeoutS = 3;
constexpr int kDpiTimeoutS = 5;
constexpr size_t kTailMax = 8192;
constexpr size_t kSyslogTailBytes = 65536;
constexpr int kSyslogTailLines = 256;
constexpr size_t kUciValueMax = 512;
constexpr size_t kUciListMax = 1024;
constexpr int kDefaultIfacesMax = NL_DEFAULT_ROUTE_IFACES_MAX;
constexpr int kAllIfacesMax = 64;
constexpr const char *kFakeIpPrefix = "198.18.";

void put_result(bool ok) { puts(ok ? "OK" : "FAIL"); }

// The words joined by single blanks; false when the text would exceed `max`.
bool join_words(int argc, char **argv, size_t max, std::string &out) {
  out.clear();
  for (int i = 0; i < argc; ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out.size() <= max;
}

// Directories whose removal would take the router's system or configuration
// with it: refused whatever path (link, "..", doubled slash) leads there.
constexpr const char *kProtectedDirs[] = {
    "/",         "/etc",     "/etc/config", "/etc/init.d", "/etc/kestrelix", "/usr",      "/usr/bin",
    "/usr/sbin", "/usr/lib", "/usr/share",  "/bin",        "/sbin",          "/lib",      "/lib64",
    "/boot",     "/root",    "/var",        "/run",        "/tmp",           "/overlay",  "/rom",
    "/www",      "/proc",    "/sys",        "/dev",
};
// Pseudo file systems: nothing below them is removed either.
constexpr const char *kProtectedTrees[] = {"/proc", "/sys", "/dev"};

bool under(const char *path, const char *tree) {
  const size_t n = strlen(tree);
  return strncmp(path, tree, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool remove_target_is_protected(const char *path) {
  // Links and dot segments resolved as far as the path exists, the rest
  // taken by its words: a protected name is refused even while absent.
  std::error_code error;
  std::string resolved = std::filesystem::weakly_canonical(path, error).string();
  if (error || resolved.empty()) return true;
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  const char *real = resolved.c_str();
  for (const char *dir : kProtectedDirs)
    if (strcmp(real, dir) == 0) return true;
  for (const char *tree : kProtectedTrees)
    if (under(real, tree)) return true;
  return false;
}

void prim_mkdir_p(int, char **argv) { put_result(mkdir_p(argv[0], kDirMode) == 0); }

void prim_rm_rf(int, char **argv) {
  if (remove_target_is_protected(argv[0])) {
    put_result(false);
    return;
  }
  put_result(fs_remove_tree(argv[0]) == 0);
}

void prim_which(int, char **argv) {
  std::string path;
  if (find_executable_in_path(argv[0], path, kWhichMax) == 1) puts(path.c_str());
}

void prim_sysctl_set(int, char **argv) { put_result(sysctl_write(argv[0], argv[1]) == 0); }

void prim_file_exists(int, char **argv) { printf("%d\n", file_exists(argv[0]) ? 1 : 0); }

void prim_nftw_table_exists(int, char **argv) {
  printf("%d\n", nft_wrapper_table_exists(argv[0], argv[1]) == 1 ? 1 : 0);
}

void prim_nftw_count_chains(int, char **argv) { printf("%d\n", nft_count_chains(argv[0], argv[1])); }

void prim_nftw_list_table(int, char **argv) {
  std::string listing;
  if (nft_list_table(argv[0], argv[1], listing, kListTableMax) != 0 || listing.empty()) {
    put_result(false);
    return;
  }
  fputs(listing.c_str(), stdout);
}

void prim_nftw_run(int argc, char **argv) {
  std::string command, output;
  if (!join_words(argc, argv, kCommandMax, command) || nft_wrapper_run(command.c_str(), &output, kRunOutputMax) != 0) {
    put_result(false);
    return;
  }
  if (!output.empty()) fputs(output.c_str(), stdout);
  put_result(true);
}

bool element_is_plain(const char *element) { return element[0] && !strpbrk(element, ";\n{}"); }

void prim_nftw_add_element(int, char **argv) {
  if (!nft_name_is_valid(argv[0]) || !nft_name_is_valid(argv[1]) || !nft_name_is_valid(argv[2]) ||
      !element_is_plain(argv[3])) {
    put_result(false);
    return;
  }
  const std::string command = std::string("add element ") + argv[0] + " " + argv[1] + " " + argv[2] + " { " + argv[3] + " }";
  put_result(command.size() <= kAddElementMax && nft_wrapper_run(command.c_str(), nullptr, 0) == 0);
}

void prim_nftw_flush_set(int, char **argv) {
  if (!nft_name_is_valid(argv[0]) || !nft_name_is_valid(argv[1]) || !nft_name_is_valid(argv[2])) {
    put_result(false);
    return;
  }
  const std::string command = std::string("flush set ") + argv[0] + " " + argv[1] + " " + argv[2];
  put_result(command.size() <= kFlushSetMax && nft_wrapper_run(command.c_str(), nullptr, 0) == 0);
}

// A dry run of the text; the error text is kept for the caller.
bool nft_text_checks(const std::string &text, std::string &error) {
  if (text.empty()) return false;
  if (nft_backend_current().check(text, &error) == 0) return true;
  if (error.size() > kNftErrorMax) error.resize(kNftErrorMax);
  while (!error.empty() && error.back() == '\n') error.pop_back();
  return false;
}

void prim_nftw_check_syntax(int argc, char **argv) {
  std::string text, error;
  if (!join_words(argc, argv, kCommandMax, text)) text.resize(kCommandMax);
  if (nft_text_checks(text, error)) {
    put_result(true);
    return;
  }
  put_result(false);
  if (!error.empty()) printf("Error: %s\n", error.c_str());
}

void prim_nftw_check_syntax_file(int, char **argv) {
  FILE *file = fopen(argv[0], "re");
  if (!file) {
    put_result(false);
    return;
  }
  std::string text(kSyntaxFileMax, '\0');
  text.resize(fread(text.data(), 1, kSyntaxFileMax, file));
  fclose(file);
  std::string error;
  const bool ok = nft_text_checks(text, error);
  if (!ok && !error.empty()) logger_log(LOG_LEVEL_ERR, kModule, "nft syntax check failed: %s", error.c_str());
  put_result(ok);
}

int optional_seconds(int argc, char **argv, int index, int fallback) {
  if (argc <= index) return fallback;
  const int value = safe_atoi(argv[index]);
  return value < 1 ? fallback : value;
}

void prim_icmp_ping(int argc, char **argv) {
  printf("%d\n", icmp_ping(nullptr, argv[0], 1, optional_seconds(argc, argv, 1, kPingTimeoutS), nullptr, nullptr,
                           nullptr, nullptr));
}

void prim_icmp_ping_iface(int argc, char **argv) {
  printf("%d\n", icmp_ping(argv[0], argv[1], 1, optional_seconds(argc, argv, 2, kPingTimeoutS), nullptr, nullptr,
                           nullptr, nullptr));
}

void prim_icmp_ping_full(int argc, char **argv) {
  double min_ms = 0, avg_ms = 0, max_ms = 0, loss = 0;
  const int count = optional_seconds(argc, argv, 1, kPingFullCount);
  const int rc = icmp_ping(nullptr, argv[0], count, optional_seconds(argc, argv, 2, kPingTimeoutS), &min_ms, &avg_ms,
                           &max_ms, &loss);
  if (rc == 1)
    printf("OK min=%.2f avg=%.2f max=%.2f loss=%.1f%%\n", min_ms, avg_ms, max_ms, loss);
  else
    puts(rc == 0 ? "NOREPLY" : "ERROR");
}

void prim_get_interface_ip(int, char **argv) {
  char address[16] = {};
  if (interface_get_ipv4(argv[0], address) != 0 || !address[0]) {
    put_result(false);
    return;
  }
  puts(address);
}

// The lookup through the system resolver, or the given IPv4 server.
bool lookup(int argc, char **argv, char address[16]) {
  return resolve_ipv4(argv[0], argc > 1 ? argv[1] : nullptr, address) == 0 && address[0];
}

void prim_dns_lookup(int argc, char **argv) {
  char address[16] = {};
  if (!lookup(argc, argv, address)) {
    put_result(false);
    return;
  }
  puts(address);
}

void prim_dns_check(int argc, char **argv) {
  char address[16] = {};
  put_result(lookup(argc, argv, address));
}

void prim_dns_check_fakeip(int argc, char **argv) {
  char address[16] = {};
  const bool fake = lookup(argc, argv, address) && strncmp(address, kFakeIpPrefix, strlen(kFakeIpPrefix)) == 0;
  printf("%d\n", fake ? 1 : 0);
}

void prim_check_port_listening(int, char **argv) {
  printf("%d\n", tcp_port_listening(argv[0], safe_atoi(argv[1])) ? 1 : 0);
}

void prim_check_port_listening_any(int, char **argv) {
  printf("%d\n", tcp_port_listening(nullptr, safe_atoi(argv[0])) ? 1 : 0);
}

// The lines joined by newlines, cut to the output size.
void put_lines(const std::vector<std::string> &lines, size_t first) {
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  if (out.size() >= kTailMax) out.resize(kTailMax - 1);
  puts(out.c_str());
}

std::string read_file_end(const std::string &path, size_t max) {
  std::string text;
  FILE *file = fopen(path.c_str(), "re");
  if (!file) return text;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    if (size > static_cast<long>(max)) fseek(file, size - static_cast<long>(max), SEEK_SET);
    else rewind(file);
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  fclose(file);
  return text;
}

void prim_read_syslog_tail(int, char **argv) {
  const int count = safe_atoi(argv[0]);
  const std::string path = syslog_file_path();
  if (count < 1 || path.empty()) {
    put_result(false);
    return;
  }
  std::vector<std::string> lines = text_non_empty_lines(read_file_end(path, kSyslogTailBytes));
  if (lines.size() > static_cast<size_t>(kSyslogTailLines))
    lines.erase(lines.begin(), lines.end() - kSyslogTailLines);
  if (lines.empty()) {
    put_result(false);
    return;
  }
  put_lines(lines, lines.size() > static_cast<size_t>(count) ? lines.size() - count : 0);
}

void prim_read_syslog_grep(int, char **argv) {
  const char *pattern = argv[0];
  const int count = safe_atoi(argv[1]);
  const std::string path = syslog_file_path();
  FILE *file = (!pattern[0] || count < 1 || path.empty()) ? nullptr : fopen(path.c_str(), "re");
  if (!file) {
    put_result(false);
    return;
  }
  std::vector<std::string> kept;
  char line[1024];
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = '\0';
    if (!strstr(line, pattern)) continue;
    kept.emplace_back(line);
    if (kept.size() > static_cast<size_t>(count)) kept.erase(kept.begin());
  }
  fclose(file);
  if (kept.empty()) {
    put_result(false);
    return;
  }
  put_lines(kept, 0);
}

void prim_read_file_tail(int, char **argv) {
  char out[kTailMax] = {};
  if (file_read_tail_lines(argv[0], safe_atoi(argv[1]), out, sizeof out) > 0)
    puts(out);
  else
    put_result(false);
}

void put_uci_failure(int rc) { printf("FAIL (%d)\n", rc); }

void prim_kx_uci_get(int, char **argv) {
  char value[kUciValueMax] = {};
  const int rc = kx_uci_get(argv[0], argv[1], argv[2], value, sizeof value);
  if (rc == 0) puts(value);
  else put_uci_failure(rc);
}

void prim_kx_uci_get_list(int, char **argv) {
  char values[kUciListMax] = {};
  const int rc = kx_uci_get_list(argv[0], argv[1], argv[2], values, sizeof values);
  if (rc == 0) puts(values);
  else put_uci_failure(rc);
}

void prim_kx_uci_find_section(int, char **argv) {
  char name[KX_UCI_SECTION_NAME_OUT] = {};
  const int rc = kx_uci_find_section_by_option(argv[0], argv[1], argv[2], name, sizeof name);
  if (rc == 0) puts(name);
  else put_uci_failure(rc);
}

int selftest_print_uci_section(const char *name, const char *type, void *user) {
  int *index = static_cast<int *>(user);
  printf("[%d] %s (type=%s)\n", *index, name, type);
  ++*index;
  return 0;
}

void prim_kx_uci_foreach_section_prefix(int, char **argv) {
  int index = 0;
  const int rc = kx_uci_foreach_section_prefix(argv[0], argv[1], selftest_print_uci_section, &index);
  if (rc < 0) put_uci_failure(rc);
  else printf("Found %d section(s)\n", rc);
}

void prim_kx_uci_count_sections(int, char **argv) {
  const int rc = kx_uci_foreach_section(argv[0], argv[1], nullptr, nullptr);
  if (rc < 0) put_uci_failure(rc);
  else printf("%d\n", rc);
}

void prim_nl_get_default_interfaces(int, char **) {
  char names[kDefaultIfacesMax][NL_IFNAME_SIZE] = {};
  const int n = nl_default_route_ifaces(names, kDefaultIfacesMax, 0);
  if (n < 0) {
    put_uci_failure(n);
    return;
  }
  if (n == 0) {
    puts("No default interfaces found");
    return;
  }
  printf("Found %d default interface(s):\n", n);
  for (int i = 0; i < n; ++i) printf("  %s\n", names[i]);
}

const char *link_state(const nl_interface_t &link) {
  if (link.flags & IFF_RUNNING) return "UP";
  return link.flags & IFF_UP ? "UNKNOWN" : "DOWN";
}

void prim_nl_get_all_interfaces(int, char **) {
  std::vector<nl_interface_t> links(kAllIfacesMax);
  const int n = nl_get_all_interfaces(links.data(), kAllIfacesMax);
  if (n < 0) {
    put_uci_failure(n);
    return;
  }
  if (n == 0) {
    puts("No interfaces found");
    return;
  }
  printf("Found %d interface(s):\n", n);
  for (int i = 0; i < n; ++i)
    printf("  %s idx=%d mtu=%d mac=%s state=%s\n", links[i].name, links[i].index, links[i].mtu,
           links[i].mac[0] ? links[i].mac : "-", link_state(links[i]));
}

void prim_nl_is_interface_up(int, char **argv) {
  if (!argv[0][0]) {
    puts("FAIL (empty interface name)");
    return;
  }
  const int rc = nl_is_interface_up(argv[0]);
  if (rc == 1) puts("UP");
  else if (rc == 0) puts("DOWN");
  else put_uci_failure(rc);
}

void prim_clash_api_get_proxies(int, char **) {
  if (clash_api_auto_init() != 0) {
    puts("FAIL (init failed)");
    return;
  }
  json_ptr reply = clash_api_get_proxies();
  clash_api_cleanup();
  json_object *proxies = nullptr;
  if (!reply) puts("FAIL (no response)");
  else if (!json_object_object_get_ex(reply.get(), "proxies", &proxies) || !json_object_is_type(proxies, json_type_object))
    puts("FAIL (no proxies field)");
  else
    printf("OK %d proxies\n", json_object_object_length(proxies));
}

void prim_http_check_url(int argc, char **argv) {
  http_response_t response;
  const int rc = http_get(argv[0], &response, optional_seconds(argc, argv, 1, kHttpTimeoutS));
  if (rc == 0) printf("OK %ld %zu bytes\n", response.http_code, response.body_len());
  else printf("FAIL %d\n", rc);
  http_response_free(&response);
}

void prim_dpi_check_single_url(int argc, char **argv) {
  dpi_probe_result probe;
  const int rc = dpi_checker_probe_url(argv[0], optional_seconds(argc, argv, 1, kDpiTimeoutS), &probe);
  const char *verdict = rc == DPI_PROBE_ACCESSIBLE ? "OK (DPI not detected)"
                        : rc == DPI_PROBE_BLOCKED  ? "BLOCKED (DPI detected)"
                                                   : "FAIL (error)";
  printf("%s http=%d bytes=%ld time=%.1fms\n", verdict, probe.http_code, static_cast<long>(probe.bytes),
         probe.elapsed_ms);
}

void prim_zapret2_check_autostart(int, char **) {
  const int rc = zapret2_check_autostart();
  if (rc == 1) puts("ENABLED");
  else if (rc == 0) puts("DISABLED");
  else put_uci_failure(rc);
}

void prim_zapret2_test_url(int argc, char **argv) {
  if (argc > 0) printf("Testing URL: %s\n", argv[0]);
  else puts("Testing default URL");
  puts(zapret2_test_configuration(argc > 0 ? argv[0] : nullptr) == 1 ? "OK" : "FAIL");
}

struct primitive {
  const char *word;
  int required;       // arguments that must follow the word
  const char *usage;  // printed alone when fewer are given
  void (*run)(int argc, char **argv);
};

constexpr primitive kPrimitives[] = {
    {"mkdir_p", 1, "Usage: test mkdir_p <path>", prim_mkdir_p},
    {"rm_rf", 1, "Usage: test rm_rf <path>", prim_rm_rf},
    {"which", 1, "Usage: test which <program>", prim_which},
    {"sysctl_set", 2, "Usage: test sysctl_set <name> <value>", prim_sysctl_set},
    {"file_exists", 1, "Usage: test file_exists <path>", prim_file_exists},
    {"nftw_table_exists", 2, "Usage: test nftw_table_exists <family> <table>", prim_nftw_table_exists},
    {"nftw_count_chains", 2, "Usage: test nftw_count_chains <family> <table>", prim_nftw_count_chains},
    {"nftw_list_table", 2, "Usage: test nftw_list_table <family> <table>", prim_nftw_list_table},
    {"nftw_run", 1, "Usage: test nftw_run <cmd...>", prim_nftw_run},
    {"nftw_add_element", 4, "Usage: test nftw_add_element <family> <table> <set> <element>", prim_nftw_add_element},
    {"nftw_flush_set", 3, "Usage: test nftw_flush_set <family> <table> <set>", prim_nftw_flush_set},
    {"nftw_check_syntax", 1, "Usage: test nftw_check_syntax <rules...>", prim_nftw_check_syntax},
    {"nftw_check_syntax_file", 1, "Usage: test nftw_check_syntax_file <filepath>", prim_nftw_check_syntax_file},
    {"icmp_ping", 1, "Usage: test icmp_ping <host> [timeout]", prim_icmp_ping},
    {"icmp_ping_iface", 2, "Usage: test icmp_ping_iface <interface> <host> [timeout]", prim_icmp_ping_iface},
    {"icmp_ping_full", 1, "Usage: test icmp_ping_full <host> [count] [timeout]", prim_icmp_ping_full},
    {"get_interface_ip", 1, "Usage: test get_interface_ip <interface>", prim_get_interface_ip},
    {"dns_lookup", 1, "Usage: test dns_lookup <host> [server]", prim_dns_lookup},
    {"dns_check", 1, "Usage: test dns_check <host> [server]", prim_dns_check},
    {"dns_check_fakeip", 1, "Usage: test dns_check_fakeip <host> [server]", prim_dns_check_fakeip},
    {"check_port_listening", 2, "Usage: test check_port_listening <ip> <port>", prim_check_port_listening},
    {"check_port_listening_any", 1, "Usage: test check_port_listening_any <port>", prim_check_port_listening_any},
    {"read_syslog_tail", 1, "Usage: test read_syslog_tail <num_lines>", prim_read_syslog_tail},
    {"read_syslog_grep", 2, "Usage: test read_syslog_grep <pattern> <num_lines>", prim_read_syslog_grep},
    {"read_file_tail", 2, "Usage: test read_file_tail <filepath> <num_lines>", prim_read_file_tail},
    {"kx_uci_get", 3, "Usage: test kx_uci_get <package> <section> <option>", prim_kx_uci_get},
    {"kx_uci_get_list", 3, "Usage: test kx_uci_get_list <package> <section> <option>", prim_kx_uci_get_list},
    {"kx_uci_find_section", 3, "Usage: test kx_uci_find_section <package> <option> <value>", prim_kx_uci_find_section},
    {"kx_uci_foreach_section_prefix", 2, "Usage: test kx_uci_foreach_section_prefix <package> <type_prefix>",
     prim_kx_uci_foreach_section_prefix},
    {"kx_uci_count_sections", 2, "Usage: test kx_uci_count_sections <package> <type>", prim_kx_uci_count_sections},
    {"nl_get_default_interfaces", 0, "", prim_nl_get_default_interfaces},
    {"nl_get_all_interfaces", 0, "", prim_nl_get_all_interfaces},
    {"nl_is_interface_up", 1, "Usage: test nl_is_interface_up <interface>", prim_nl_is_interface_up},
    {"clash_api_get_proxies", 0, "", prim_clash_api_get_proxies},
    {"http_check_url", 1, "Usage: test http_check_url <url> [timeout]", prim_http_check_url},
    {"dpi_check_single_url", 1, "Usage: test dpi_check_single_url <url> [timeout]", prim_dpi_check_single_url},
    {"zapret2_check_autostart", 0, "", prim_zapret2_check_autostart},
    {"zapret2_test_url", 0, "", prim_zapret2_test_url},
};

}  // namespace

bool selftest_run_primitive(const char *word, int argc, char **argv) {
  for (const primitive &p : kPrimitives) {
    if (strcmp(p.word, word) != 0) continue;
    if (argc < p.required)
      puts(p.usage);
    else
      p.run(argc, argv);
    return true;
  }
  return false;
}
