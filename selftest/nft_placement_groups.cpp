// The parental-control naming and DoT/DoQ placement groups: nft text
// rendered into a batch file or into memory, never applied, and searched for
// the rules that matter.
#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_setup.h"
#include "firewall/pc_nft_rules.h"
#include "platform/json_ptr.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr int kPassed = 0;
constexpr int kFailed = 1;

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// --- parental control -------------------------------------------------------

// The community-list set of section "pc_dns_TV_video" and list "googleplay":
// its name carries the FNV-1a hash of "pc_community_list|<section>|<list>".
constexpr const char *kHashedSet = "pc_dns_pc_dns_TV_video_googleplay_289fc6c4";
constexpr const char *kUnhashedSet = "pc_dns_pc_dns_TV_video_googleplay";

bool parental_rules_name_hashed_set() {
  section_record section;
  section.uci_name = "pc_dns_TV_video";
  section.parental_control = true;
  section.start_time = "00:00";
  section.stop_time = "00:01";
  section.community_lists = config_list{"googleplay"};
  section.source_ips = config_list{"192.168.1.196"};
  nft_batch_ptr batch = nft_batch_begin();
  if (!batch) return false;
  pc_nft_add_section_sets(batch.get(), &section, false);
  const int rules = pc_nft_add_section_rules(batch.get(), &section, false);
  std::string text;
  const bool read = nft_batch_read_text(batch.get(), text) == 0;
  nft_batch_abort(std::move(batch));
  return rules == 0 && read && contains(text, std::string("ip daddr @") + kHashedSet) &&
         !contains(text, std::string("ip daddr @") + kUnhashedSet + " ") &&
         !contains(text, std::string("add set inet kestrelix ") + kUnhashedSet + " ");
}

// --- DoT/DoQ ----------------------------------------------------------------

constexpr const char *kDotChain = "add chain inet kestrelix dns_853_block { type filter hook prerouting priority -151; }";
constexpr const char *kReturn4 = "add rule inet kestrelix dns_853_block iifname @interfaces ip saddr 192.0.2.0/24 counter return";
constexpr const char *kReturn6 =
    "add rule inet kestrelix dns_853_block iifname @interfaces ip6 saddr 2001:db8::/32 counter return";
constexpr const char *kReject =
    "add rule inet kestrelix dns_853_block iifname @interfaces meta l4proto { tcp, udp } th dport 853 counter reject";
constexpr const char *kForwardHook = "dns_853_block { type filter hook forward";

// Puts an empty, complete endpoint snapshot in place for the rendering and
// the saved one back afterwards, so the text does not depend on the router.
class endpoint_snapshot_swap {
 public:
  endpoint_snapshot_swap() : saved_(std::move(endpoint_snapshot_pending())) {
    endpoint_snapshot &live = endpoint_snapshot_pending();
    endpoint_snapshot_clear(live);
    live.complete = live.valid = true;
  }
  ~endpoint_snapshot_swap() {
    endpoint_snapshot_clear(endpoint_snapshot_pending());
    endpoint_snapshot_pending() = std::move(saved_);
  }
  endpoint_snapshot_swap(const endpoint_snapshot_swap &) = delete;
  endpoint_snapshot_swap &operator=(const endpoint_snapshot_swap &) = delete;

 private:
  endpoint_snapshot saved_;
};

bool render(const config_record &config, std::string &text) {
  apply_build build(config);
  return config_nftables_render_batch(&config, build, text) == 0;
}

bool dot_block_absent_when_off() {
  config_record config;
  std::string text;
  return render(config, text) && !contains(text, "dns_853_block");
}

bool dot_block_placed_when_on() {
  config_record config;
  config.block_dot_doq = true;
  config.global_excluded_src_ips = config_list{"192.0.2.0/24", "2001:db8::/32"};
  std::string text;
  if (!render(config, text)) return false;
  const size_t ret4 = text.find(kReturn4), ret6 = text.find(kReturn6), reject = text.find(kReject);
  return contains(text, kDotChain) && ret4 != std::string::npos && ret6 != std::string::npos &&
         reject != std::string::npos && ret4 < reject && ret6 < reject && !contains(text, kForwardHook);
}

}  // namespace

int selftests_parental_control_nft() {
  const bool ok = parental_rules_name_hashed_set();
  printf("parental_control_nft: %s\n", ok ? "ok" : "failed");
  return ok ? kPassed : kFailed;
}

int selftests_block_dot_doq_nft() {
  endpoint_snapshot_swap snapshot;
  bool ok = dot_block_absent_when_off();
  ok = dot_block_placed_when_on() && ok;
  return ok ? kPassed : kFailed;
}
