// Rules in foreign rulesets are found again by their comment tags and
// removed by handle; nothing remembers handles between calls.
#include "firewall/nft_fw4_compat.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/process_wide.h"

namespace {
constexpr const char *kModule = "nft_manager";
constexpr size_t kListingMax = 32768;
constexpr const char *kTsTag = "kestrelix-tailscale-tproxy";

// The unit's state: what the Tailscale compatibility rules need, set by the
// nftables set-up under the config apply lock, and whether the absence of
// fw4 was already told (cleared once fw4 is seen).
struct fw4_compat_state {
  struct {
    uint32_t mark = 0;
    bool section_marks = false;
    bool router_traffic = false;
  } ts;
  std::atomic<bool> absence_told{false};
};

fw4_compat_state &state() { return process_wide<fw4_compat_state>(); }

template <typename F>
void for_each_line(const std::string &text, F f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    f(std::string_view(text.data() + pos, nl - pos), pos);
    pos = nl + 1;
  }
}

unsigned long long line_handle(std::string_view line) {
  size_t at = line.find("# handle ");
  if (at == std::string_view::npos) return 0;
  std::string d(line.substr(at + 9));
  if (d.empty() || d[0] < '0' || d[0] > '9') return 0;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(d.c_str(), &end, 10);
  if (errno == ERANGE || (*end && *end != ' ' && *end != '\t')) return 0;
  return v;
}

std::string accept_rule(uint32_t mark) {
  char buf[160];
  snprintf(buf, sizeof buf, "insert rule inet fw4 input meta mark & 0x%x == 0x%x counter accept comment \"kestrelix-tproxy\"", mark,
           mark);
  return buf;
}

void write_include(uint32_t mark, bool section_marks) {
  const char *warn = "fw4 kestrelix-tproxy include was not persisted; runtime rule insert will still be attempted";
  std::string path = env_path(FW4_INCLUDE_PATH);
  std::string tmp = path + ".tmp";
  std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create fw4 ruleset-post directory for kestrelix-tproxy include");
    logger_log(LOG_LEVEL_WARN, kModule, "%s", warn);
    return;
  }
  std::string text = accept_rule(mark) + "\n";
  if (section_marks) text += accept_rule(NFT_SECTION_MARK_BIT) + "\n";
  if (file_write_all(tmp.c_str(), text) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write fw4 kestrelix-tproxy include: %s", tmp.c_str());
    unlink(tmp.c_str());
    logger_log(LOG_LEVEL_WARN, kModule, "%s", warn);
    return;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install fw4 kestrelix-tproxy include: %s", strerror(errno));
    unlink(tmp.c_str());
    logger_log(LOG_LEVEL_WARN, kModule, "%s", warn);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "fw4 include updated: %s", FW4_INCLUDE_PATH);
}

int insert_ts_rule(uint32_t mark, const char *comment) {
  char cmd[256];
  snprintf(cmd, sizeof cmd, "insert rule ip filter INPUT iifname \"lo\" meta mark & 0x%x == 0x%x counter accept comment \"%s\"", mark,
           mark, comment);
  return nft_exec(cmd);
}
}  // namespace

void nft_tailscale_compat_set(uint32_t mark, bool section_marks, bool router_traffic) {
  state().ts.mark = mark;
  state().ts.section_marks = section_marks;
  state().ts.router_traffic = router_traffic;
}

int nft_rule_line_matches_mark(std::string_view line, uint32_t mark) {
  size_t at = line.find("meta mark & ");
  if (at == std::string_view::npos) return 0;
  std::string rest(line.substr(at + 12));
  const char *p = rest.c_str();
  char *end = nullptr;
  errno = 0;
  unsigned long long m = strtoull(p, &end, 0);
  if (end == p || errno) return 0;
  p = end + strspn(end, " \t");
  if (strncmp(p, "==", 2) != 0) return 0;
  p += 2;
  p += strspn(p, " \t");
  unsigned long long v = strtoull(p, &end, 0);
  if (end == p || errno) return 0;
  return m == mark && v == m ? 1 : 0;
}

int nft_fw4_remove_tproxy() {
  std::string out;
  if (nft_exec("list chain inet fw4 input", &out, kListingMax) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "fw4 input chain not found (fw4 may not exist)");
    return 0;
  }
  int removed = 0, failed = 0;
  for_each_line(out, [&](std::string_view line, size_t) {
    if (line.find("kestrelix-tproxy") == std::string_view::npos) return;
    unsigned long long h = line_handle(line);
    char cmd[96];
    snprintf(cmd, sizeof cmd, "delete rule inet fw4 input handle %llu", h);
    if (h > 0 && nft_exec(cmd) == 0) removed++;
    else failed++;
  });
  if (removed > 0) logger_log(LOG_LEVEL_DEBUG, kModule, "fw4 input: removed %d kestrelix-tproxy rule(s)", removed);
  return failed ? -1 : 0;
}

int nft_fw4_table_present() { return nft_wrapper_table_exists("inet", "fw4"); }

nft_fw4_accept_result nft_fw4_accept_tproxy(uint32_t mark, bool section_marks) {
  if (mark == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid tproxy mark");
    return NFT_FW4_ACCEPT_FAILED;
  }
  // Without fw4 its include directory is nobody's: nothing is written there.
  if (nft_fw4_table_present() == 0) {
    if (!state().absence_told.exchange(true))
      logger_log(LOG_LEVEL_WARN, kModule,
                 "fw4 table inet fw4 not found (another firewall?); kestrelix-tproxy accept rule not installed");
    return NFT_FW4_ABSENT;
  }
  state().absence_told.store(false);
  write_include(mark, section_marks);
  nft_fw4_remove_tproxy();
  constexpr int kAttempts = 4, kPauseMs = 500;
  bool chain_seen = false;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    if (attempt > 0) env_sleep_ms(kPauseMs);
    if (nft_chain_exists("inet", "fw4", "input") != 1) continue;
    chain_seen = true;
    bool ok = nft_exec(accept_rule(mark).c_str()) == 0;
    if (ok && section_marks) ok = nft_exec(accept_rule(NFT_SECTION_MARK_BIT).c_str()) == 0;
    if (ok) {
      if (section_marks)
        logger_log(LOG_LEVEL_DEBUG, kModule, "fw4 input: added tproxy accept rules (mark 0x%x and per-section mask 0x%x)", mark,
                   NFT_SECTION_MARK_BIT);
      else
        logger_log(LOG_LEVEL_DEBUG, kModule, "fw4 input: added tproxy accept rule (mark 0x%x)", mark);
      return NFT_FW4_ACCEPT_INSTALLED;
    }
    nft_fw4_remove_tproxy();
  }
  if (!chain_seen)
    logger_log(LOG_LEVEL_WARN, kModule,
               "fw4 input chain not found after %d attempts at %d ms intervals; kestrelix-tproxy accept rule was not installed", kAttempts,
               kPauseMs);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "fw4 input exists but failed to add kestrelix-tproxy accept rule after %d attempts at %d ms intervals",
               kAttempts, kPauseMs);
  return NFT_FW4_ACCEPT_FAILED;
}

int nft_fw4_section_accept_present() {
  std::string out;
  if (nft_exec("list chain inet fw4 input", &out, kListingMax) != 0) return 0;
  int found = 0;
  for_each_line(out, [&](std::string_view line, size_t) {
    if (!found && line.find("kestrelix-tproxy") != std::string_view::npos && nft_rule_line_matches_mark(line, NFT_SECTION_MARK_BIT))
      found = 1;
  });
  return found;
}

void nft_tailscale_scan_input(const std::string &listing, uint32_t mark, nft_tailscale_scan &out) {
  out = {};
  char global[64];
  snprintf(global, sizeof global, "%s-global-%08x", kTsTag, mark);
  size_t jump = listing.find("jump ts-input");
  out.jump_present = jump != std::string::npos;
  out.ordered = out.jump_present;
  for_each_line(listing, [&](std::string_view line, size_t start) {
    if (line.find(kTsTag) == std::string_view::npos) return;
    out.own_rules++;
    if (!out.jump_present || start >= jump) out.ordered = false;
    if (line.find("iifname \"lo\"") == std::string_view::npos || line.find("accept") == std::string_view::npos) return;
    if (nft_rule_line_matches_mark(line, mark) && line.find(global) != std::string_view::npos) out.global_rules++;
    if (nft_rule_line_matches_mark(line, NFT_SECTION_MARK_BIT) && line.find("kestrelix-tailscale-tproxy-section") != std::string_view::npos)
      out.section_rules++;
  });
}

bool nft_tailscale_scan_ok(const nft_tailscale_scan &s, bool section_marks) {
  return s.jump_present && s.own_rules == (section_marks ? 2 : 1) && s.global_rules == 1 &&
         s.section_rules == (section_marks ? 1 : 0) && s.ordered;
}

int nft_tailscale_delete_compat_rules(const std::string &listing) {
  int rc = 0;
  for_each_line(listing, [&](std::string_view line, size_t) {
    if (line.find(kTsTag) == std::string_view::npos) return;
    unsigned long long h = line_handle(line);
    char cmd[96];
    snprintf(cmd, sizeof cmd, "delete rule ip filter INPUT handle %llu", h);
    if (h == 0 || nft_exec(cmd) != 0) rc = -1;
  });
  return rc;
}

int nft_reconcile_tailscale_compat() {
  std::string listing;
  if (nft_exec("list chain ip filter INPUT", &listing, kListingMax) != 0) return 0;
  nft_tailscale_scan scan;
  nft_tailscale_scan_input(listing, state().ts.mark, scan);
  if (!state().ts.router_traffic || state().ts.mark == 0 || !scan.jump_present) {
    if (scan.own_rules == 0) return 0;
    if (nft_tailscale_delete_compat_rules(listing) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove stale Tailscale TPROXY compatibility rule");
      return -1;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Removed stale Tailscale TPROXY compatibility rule(s)");
    return 1;
  }
  if (nft_tailscale_scan_ok(scan, state().ts.section_marks)) return 0;
  if (scan.own_rules > 0 && nft_tailscale_delete_compat_rules(listing) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to replace stale Tailscale TPROXY compatibility rule");
    return -1;
  }
  char global[64];
  snprintf(global, sizeof global, "%s-global-%08x", kTsTag, state().ts.mark);
  if (insert_ts_rule(state().ts.mark, global) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to install global Tailscale TPROXY compatibility rule");
    return -1;
  }
  if (state().ts.section_marks && insert_ts_rule(NFT_SECTION_MARK_BIT, "kestrelix-tailscale-tproxy-section") != 0) {
    std::string again;
    if (nft_exec("list chain ip filter INPUT", &again, kListingMax) == 0) nft_tailscale_delete_compat_rules(again);
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to install section Tailscale TPROXY compatibility rule");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Tailscale TPROXY compatibility installed before ts-input (mark=0x%x, section_marks=%s)", state().ts.mark,
             state().ts.section_marks ? "yes" : "no");
  return 1;
}
