// DNS server helpers and DNS failure signalling (see dns_servers.h).
#include "core/dns_servers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/main_loop_wakeup.h"
#include "core/runtime_state.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr size_t kHostListTextMax = 511;
constexpr const char *kModule = "utils";
constexpr size_t kServerTextSize = 256;

// The system-DNS-broken flag: set by exchange, so a caller learns whether it
// was set already.
std::atomic<unsigned char> g_system_dns_broken{0};

bool is_one_of(const char *word, std::initializer_list<const char *> set) {
  if (!word) return false;
  for (const char *w : set)
    if (strcmp(word, w) == 0) return true;
  return false;
}

void copy_cut(char *out, size_t size, std::string_view text) {
  if (!out || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool host_token_ok(std::string_view token, size_t slot_size) {
  if (token.empty() || token.size() >= slot_size) return false;
  if (token.front() == '.' || token.front() == '-') return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

} // namespace

bool dns_type_is_plain(const char *type) { return is_one_of(type, {"udp", "tcp"}); }

bool dns_type_is_encrypted(const char *type) { return is_one_of(type, {"doh", "dot", "doq", "h3"}); }

bool dns_type_is_valid(const char *type) { return dns_type_is_plain(type) || dns_type_is_encrypted(type); }

const char *dns_default_server(const char *type) {
  return dns_type_is_plain(type) ? DNS_DEFAULT_PLAIN_SERVER : DNS_DEFAULT_ENCRYPTED_SERVER;
}

bool dns_detour_needed(const char *type, const char *plain_detour_tag, const char *encrypted_detour_tag) {
  const char *tag = dns_type_is_encrypted(type) ? encrypted_detour_tag : plain_detour_tag;
  return is_direct_or_empty_tag(tag) == 0;
}

const char *dns_type_from_transport(const char *word) {
  if (!word) return nullptr;
  if (strcmp(word, "https") == 0) return "doh";
  if (strcmp(word, "tls") == 0) return "dot";
  if (strcmp(word, "quic") == 0) return "doq";
  if (strcmp(word, "h3") == 0) return "h3";
  if (strcmp(word, "tcp") == 0) return "tcp";
  if (strcmp(word, "udp") == 0) return "udp";
  return nullptr;
}

bool parse_port(const char *text, int *port) {
  if (!text || !*text) return false;
  long value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  if (port) *port = static_cast<int>(value);
  return true;
}

bool dns_parse_ipv4_server(const char *text, char *ip, size_t size, int *port) {
  if (!text || !*text || text[0] == '[') return false;
  std::string_view server(text);
  size_t colon = server.find(':');
  if (colon != std::string_view::npos && server.find(':', colon + 1) != std::string_view::npos) return false;
  std::string address(server.substr(0, colon));
  int value = DNS_DEFAULT_PORT;
  if (colon != std::string_view::npos) {
    if (address.empty() || address.size() > 15) return false;
    std::string port_text(server.substr(colon + 1));
    if (!parse_port(port_text.c_str(), &value)) return false;
  }
  if (!is_valid_ipv4(address)) return false;
  copy_cut(ip, size, address);
  if (port) *port = value;
  return true;
}

int split_host_list(const char *text, char *slots, size_t slot_count, size_t slot_size,
                    dns_host_invalid_fn on_invalid, void *user) {
  if (!text || !*text || !slots || slot_count == 0 || slot_size == 0) return 0;
  memset(slots, 0, slot_count * slot_size);
  std::string_view list(text, strnlen(text, kHostListTextMax));
  size_t stored = 0;
  size_t pos = 0;
  while (pos < list.size() && stored < slot_count) {
    size_t start = list.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    size_t end = list.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    std::string token(list.substr(start, end - start));
    pos = end;
    if (!host_token_ok(token, slot_size)) {
      if (on_invalid) on_invalid(token.c_str(), user);
      continue;
    }
    bool seen = false;
    for (size_t i = 0; i < stored && !seen; ++i) seen = token == slots + i * slot_size;
    if (seen) continue;
    memcpy(slots + stored * slot_size, token.c_str(), token.size() + 1);
    stored++;
  }
  return static_cast<int>(stored);
}

bool dns_recovery_enabled() { return kx_uci_get_bool("kestrelix", "settings", "dns_recovery_enabled", 1) == 1; }

bool dns_recovery_mode_is_temporary() {
  char mode[32] = {};
  return kx_uci_get("kestrelix", "settings", "dns_recovery_mode", mode, sizeof mode) == 0 &&
         strcmp(mode, "temporary") == 0;
}

void dns_bootstrap_type_configured(char *out) {
  if (!out) return;
  char value[DNS_TYPE_SIZE] = {};
  if (kx_uci_get("kestrelix", "engine", "bootstrap_dns_type", value, sizeof value) == 0 && dns_type_is_valid(value))
    snprintf(out, DNS_TYPE_SIZE, "%s", value);
  else
    snprintf(out, DNS_TYPE_SIZE, "%s", "udp");
}

bool dns_effective_bootstrap_server(char *out, size_t size, bool *override_active) {
  if (override_active) *override_active = false;
  std::string configured = DNS_DEFAULT_BOOTSTRAP_SERVER;
  char value[kServerTextSize] = {};
  if (kx_uci_get("kestrelix", "engine", "bootstrap_dns_server", value, sizeof value) == 0 &&
      dns_parse_ipv4_server(value, nullptr, 0, nullptr))
    configured = value;
  char configured_type[DNS_TYPE_SIZE] = {};
  dns_bootstrap_type_configured(configured_type);

  std::string result = configured;
  if (dns_recovery_enabled() && dns_recovery_mode_is_temporary()) {
    // One transaction for the test and the clean-up, so a record that DNS
    // recovery writes in the meantime is never taken for the stale one.
    runtime_state_txn txn;
    if (txn.ok() && runtime_state_dns_return_object("bootstrap", false)) {
      dns_bootstrap_return_t record;
      const bool complete = runtime_state_read_bootstrap_return_locked(&record) == 1;
      if (complete && record.original_type == configured_type && record.original_server == configured) {
        result = record.active_server;
        if (override_active) *override_active = true;
      } else if (runtime_state_delete_return_locked("bootstrap") == 1) {
        txn.save();
      }
    }
  }
  copy_cut(out, size, result);
  return out && size > 0 && dns_parse_ipv4_server(out, nullptr, 0, nullptr);
}

void dns_report_resolution_failure(const char *context) {
  const char *ctx = context ? context : "";
  const bool has_ctx = *ctx != '\0';
  if (!dns_recovery_enabled()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS resolution failure%s%s ignored because automatic DNS recovery is disabled",
               has_ctx ? " in " : "", ctx);
    return;
  }
  bool persisted = false;
  {
    runtime_state_txn txn;
    if (txn.ok()) {
      if (runtime_state_flag_get_locked(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1) return;
      int changed = 0;
      persisted = runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, true, &changed) == 0 &&
                  (!changed || txn.save() == 0);
    }
  }
  if (!persisted) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to persist runtime DNS verification request%s%s",
               has_ctx ? " for " : "", ctx);
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "DNS resolution failure observed%s%s; requesting runtime verification",
             has_ctx ? " in " : "", ctx);
  main_loop_wakeup_notify();
}

void system_dns_mark_broken() {
  const bool was_set = g_system_dns_broken.exchange(1) != 0;
  if (!dns_recovery_enabled()) {
    if (!was_set)
      logger_log(LOG_LEVEL_WARN, kModule, "System DNS resolution broken; protection armed without automatic recovery");
    return;
  }
  bool persisted = false;
  {
    runtime_state_txn txn;
    if (txn.ok()) {
      if (runtime_state_flag_get_locked(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1) return;
      logger_log(LOG_LEVEL_WARN, kModule, "System DNS resolution broken - triggering DNS recovery");
      int changed = 0;
      persisted = runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, true, &changed) == 0 &&
                  (!changed || txn.save() == 0);
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "System DNS resolution broken - triggering DNS recovery");
    }
  }
  if (!persisted) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist DNS recovery request");
    return;
  }
  main_loop_wakeup_notify();
}

void system_dns_arm_protection(const char *context) {
  const bool was_set = g_system_dns_broken.exchange(1) != 0;
  if (was_set) return;
  const char *ctx = context ? context : "";
  logger_log(LOG_LEVEL_WARN, kModule, "DNS protection armed without recovery cycle%s%s", *ctx ? ": " : "", ctx);
}

void system_dns_clear_broken() { g_system_dns_broken.store(0); }

bool system_dns_is_broken() { return g_system_dns_broken.load() != 0; }
