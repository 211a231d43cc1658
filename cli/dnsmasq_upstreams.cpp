// dnsmasq's upstream servers classified (see dnsmasq_upstreams.h).
#include "cli/dnsmasq_upstreams.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/string_utils.h"
#include "core/uci_access.h"

namespace {

constexpr size_t kListMax = 1023;
constexpr size_t kEntryMax = 127;
constexpr const char *kEngineListener = "127.0.0.42";
constexpr int kDnsPort = 53;

std::string trim(std::string_view text) {
  const char *ws = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

// The whole text as a decimal number without sign or blanks; -1 otherwise.
int strict_decimal(const std::string &text) {
  if (text.empty() || text.size() > 9) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

void classify(dnsmasq_upstream_check *out, const std::string &entry, const char *expected_address,
              int expected_port) {
  ++out->upstream_count;
  if (out->first_upstream.empty()) out->first_upstream = entry.substr(0, kEntryMax);
  const size_t joined = out->all_upstreams.size() + (out->all_upstreams.empty() ? 0 : 1) + entry.size();
  if (joined <= kListMax) {
    if (!out->all_upstreams.empty()) out->all_upstreams += '\n';
    out->all_upstreams += entry;
  }
  if (expected_address && *expected_address &&
      cli_diagnostics_dnsmasq_server_matches(entry.c_str(), expected_address, expected_port)) {
    out->redirect_state = DNSMASQ_REDIRECT_EXPECTED;
    out->matched_upstream = entry.substr(0, kEntryMax);
  } else if (out->redirect_state != DNSMASQ_REDIRECT_EXPECTED &&
             cli_diagnostics_dnsmasq_server_matches(entry.c_str(), kEngineListener, kDnsPort)) {
    out->redirect_state = DNSMASQ_REDIRECT_SINGBOX;
    out->matched_upstream = entry.substr(0, kEntryMax);
  }
}

}  // namespace

void cli_diagnostics_dnsmasq_upstreams(dnsmasq_upstream_check *out, const char *expected_address,
                                       int expected_port) {
  if (!out) return;
  *out = dnsmasq_upstream_check{};
  char list[kListMax + 1] = {0};
  if (kx_uci_get_list("dhcp", "@dnsmasq[0]", "server", list, sizeof list) != 0) return;
  out->list_read = true;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string entry = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Domain-specific servers ("/domain/addr") are no upstream of the LAN.
    if (entry.empty() || entry[0] == '/') continue;
    classify(out, entry, expected_address, expected_port);
  }
  if (out->upstream_count > 0 && out->redirect_state == DNSMASQ_REDIRECT_NONE)
    out->redirect_state = DNSMASQ_REDIRECT_OTHER;
}

int cli_diagnostics_dnsmasq_server_matches(const char *entry, const char *address, int port) {
  if (!entry || !address || !*address || port <= 0) return 0;
  std::string text = trim(std::string_view(entry).substr(0, std::min<size_t>(strlen(entry), kEntryMax)));
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos) return port == kDnsPort && text == address ? 1 : 0;
  const std::string port_text = text.substr(hash + 1);
  if (text.substr(0, hash) != address || port_text.empty()) return 0;
  return strict_decimal(port_text) == port ? 1 : 0;
}
