// The inline checks of `test all`: the component ownership record through
// JSON, the endpoint inventory and its snapshots, the GeoIP sets and the DNS
// start-up probe transaction, each with fixed inputs through the real
// functions. Only the ownership check prints; the others are silent and
// count as one failed suite each.
#include "selftest/inline_checks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

#include "components/auto_install_state.h"
#include "config/config_record.h"
#include "daemon/dns_startup_probe.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/geoip_sets.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_intervals.h"
#include "firewall/nft_manager.h"
#include "platform/json_ptr.h"
#include "selftest/case_report.h"

namespace {

constexpr int kFailed = 1;

// --- ownership record -------------------------------------------------------

bool openflux_record_holds(const auto_install_state &state) {
  const auto_install_component_state &c = state.components[AUTO_INSTALL_COMPONENT_OPENFLUX];
  return c.managed && c.repair_state == AUTO_INSTALL_REPAIR_PENDING && c.tombstone;
}

// --- address picking --------------------------------------------------------

// One node of a resolver answer, owning its address.
struct answer_node {
  addrinfo info{};
  sockaddr_storage address{};
};

void fill_node(answer_node &node, const char *text) {
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in *>(&node.address)->sin_addr) == 1) {
    node.address.ss_family = AF_INET;
    node.info.ai_family = AF_INET;
    node.info.ai_addrlen = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 *>(&node.address)->sin6_addr) == 1) {
    node.address.ss_family = AF_INET6;
    node.info.ai_family = AF_INET6;
    node.info.ai_addrlen = sizeof(sockaddr_in6);
  }
  node.info.ai_addr = reinterpret_cast<sockaddr *>(&node.address);
}

// --- GeoIP ------------------------------------------------------------------

bool hash_is(const config_list &cidrs, bool ipv6, bool enabled, uint64_t count, bool hash_nonzero, uint64_t *hash_out) {
  uint64_t n = 99, hash = 99;
  if (config_nftables_cidr_list_hash(cidrs, ipv6, enabled, &n, &hash) != 0) return false;
  if (hash_out) *hash_out = hash;
  return n == count && (hash_nonzero ? hash != 0 : hash == 0);
}

bool cidr_hashing_holds() {
  const config_list p = {"192.0.2.0/24", "10.0.0.0/8", "2001:db8::/32"};
  const config_list q = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.0/24"};
  uint64_t hash_p = 0, hash_q = 1;
  bool ok = hash_is(p, false, true, 2, true, &hash_p);
  ok = hash_is(q, false, true, 2, true, &hash_q) && ok;
  ok = hash_p == hash_q && ok;
  ok = hash_is(p, true, true, 1, true, nullptr) && ok;
  ok = hash_is(p, true, false, 0, false, nullptr) && ok;
  return ok;
}

bool set_replacement_is_queued() {
  nft_batch_ptr batch = nft_batch_begin();
  if (!batch) return false;
  geoip_set_entry entry;
  entry.name = "global_exclude_geoip";
  entry.spec = "type ipv4_addr; flags interval; auto-merge;";
  entry.action = GEOIP_REPLACE;
  config_nftables_geoip_set_declare(batch.get(), entry);
  std::string text;
  const bool read = nft_batch_read_text(batch.get(), text) == 0;
  nft_batch_abort(std::move(batch));
  const size_t del = text.find("delete set inet kestrelix global_exclude_geoip");
  const size_t add = text.find("add set inet kestrelix global_exclude_geoip");
  return read && del != std::string::npos && add != std::string::npos && del < add;
}

bool geoip_plan_holds(bool ipv6_effective) {
  apply_build build;
  build.global.excluded_geoip_cidrs = config_list{"192.0.2.0/24"};
  build.global.ipv6_effective = ipv6_effective;
  geoip_set_plan plan;
  if (config_nftables_plan_geoip_sets(build, false, plan) != 0) return false;
  const geoip_set_entry &v4 = plan.entry[0], &v6 = plan.entry[1];
  if (!v4.wanted || v4.count != 1 || v4.action != GEOIP_CREATE) return false;
  if (!ipv6_effective) return !v6.wanted && v6.action == GEOIP_NONE;
  return v6.wanted && v6.count == 0 && v6.action == GEOIP_CREATE && v6.hash != 0;
}

// The elements of a long list reach the set whole: 1,025 adjacent /24s are
// one interval, and a text that is no CIDR is no element.
bool geoip_elements_hold() {
  constexpr size_t kCidrs = 1025;
  constexpr size_t kPerOctet = 256;
  nft_interval_collector collected(false);
  char text[32];
  for (size_t j = 0; j < kCidrs; ++j) {
    snprintf(text, sizeof text, "10.%zu.%zu.0/24", j / kPerOctet, j % kPerOctet);
    if (!collected.add(text)) return false;
  }
  nft_interval_list_ptr intervals = collected.take_merged();
  std::string command;
  if (!intervals || !nft_intervals_command_append(command, NFT_TABLE, "global_exclude_geoip", *intervals)) return false;
  nft_interval bad;
  return command == "add element inet kestrelix global_exclude_geoip { 10.0.0.0-10.4.0.255 }" &&
         !nft_interval_parse("not-a-cidr", false, bad);
}

// --- DNS start-up probe -----------------------------------------------------

struct selftest_startup_probe_script {
  int cold_answer = 0, warm_answer = 0;
  bool resolver_answer = false;
  int restore_answer = 0;
  int cold_calls = 0, warm_calls = 0, resolver_calls = 0, restore_calls = 0;
  int resolver_value = 0;
  int restore_probe_result = 0;
  bool restore_applied = false;
};

selftest_startup_probe_script &script_of(void *user) { return *static_cast<selftest_startup_probe_script *>(user); }

int selftest_startup_probe_cold(void *user) {
  ++script_of(user).cold_calls;
  return script_of(user).cold_answer;
}

int selftest_startup_probe_warm(void *user) {
  ++script_of(user).warm_calls;
  return script_of(user).warm_answer;
}

int selftest_startup_probe_resolver(void *user, int value) {
  script_of(user).resolver_value = value;
  ++script_of(user).resolver_calls;
  return script_of(user).resolver_answer ? 1 : 0;
}

int selftest_startup_probe_restore(void *user, int probe_result, int applied) {
  selftest_startup_probe_script &s = script_of(user);
  s.restore_probe_result = probe_result;
  s.restore_applied = applied != 0;
  ++s.restore_calls;
  return s.restore_answer;
}

struct startup_probe_step {
  bool cold;
  int cold_answer, warm_answer;
  bool resolver_answer;
  int restore_answer;
  int cold_calls, warm_calls, resolver_calls, restore_calls;
  int resolver_value;           // checked when the resolver was called
  int restore_probe_result;     // checked when restore was called
  bool restore_applied;
  dns_startup_probe_outcome outcome;
};

constexpr startup_probe_step kStartupProbeSteps[] = {
    {true, 1, -1, true, 0, 1, 0, 0, 1, 0, 1, true, {1, true, 0, true}},
    {true, 2, 0, false, 0, 1, 0, 0, 1, 0, 2, true, {2, true, 0, true}},
    {false, 1, -1, false, 1, 0, 1, 1, 1, -1, -1, false, {-1, false, 1, true}},
    {true, -3, 0, false, 0, 1, 0, 0, 0, 0, 0, false, {-3, false, 0, false}},
    {true, -2, 0, false, 0, 1, 0, 0, 0, 0, 0, false, {-2, false, 0, false}},
};

bool startup_probe_step_matches(const startup_probe_step &step) {
  selftest_startup_probe_script script;
  script.cold_answer = step.cold_answer;
  script.warm_answer = step.warm_answer;
  script.resolver_answer = step.resolver_answer;
  script.restore_answer = step.restore_answer;
  dns_startup_probe_ops ops;
  ops.probe_cold = selftest_startup_probe_cold;
  ops.probe_warm = selftest_startup_probe_warm;
  ops.resolver_probe = selftest_startup_probe_resolver;
  ops.restore = selftest_startup_probe_restore;
  ops.user = &script;
  dns_startup_probe_outcome out;
  dns_startup_probe_run(step.cold, ops, &out);
  if (script.cold_calls != step.cold_calls || script.warm_calls != step.warm_calls ||
      script.resolver_calls != step.resolver_calls || script.restore_calls != step.restore_calls)
    return false;
  if (step.resolver_calls && script.resolver_value != step.resolver_value) return false;
  if (step.restore_calls &&
      (script.restore_probe_result != step.restore_probe_result || script.restore_applied != step.restore_applied))
    return false;
  return out.probe_result == step.outcome.probe_result && out.ok == step.outcome.ok &&
         out.restore_result == step.outcome.restore_result && out.done == step.outcome.done;
}

}  // namespace

int selftest_inline_component_ownership_json() {
  constexpr const char *kLabel = "OpenFlux ownership state survives JSON serialization";
  selftest_cases cases;
  auto_install_state state;
  auto_install_component_state &openflux = state.components[AUTO_INSTALL_COMPONENT_OPENFLUX];
  openflux.managed = true;
  openflux.repair_state = AUTO_INSTALL_REPAIR_PENDING;
  openflux.tombstone = true;
  json_ptr object = auto_install_state_to_json(state);
  if (!object) {
    cases.fail("%s", kLabel);
    return kFailed;
  }
  auto_install_state back;
  auto_install_state_from_json(object.get(), &back);
  object.reset();
  return cases.check(openflux_record_holds(back), "%s", kLabel) ? 0 : kFailed;
}

int selftest_inline_endpoint_address_pick() {
  answer_node nodes[3];
  fill_node(nodes[0], "2001:db8::10");
  fill_node(nodes[1], "192.0.2.10");
  fill_node(nodes[2], "192.0.2.20");
  nodes[0].info.ai_next = &nodes[1].info;
  nodes[1].info.ai_next = &nodes[2].info;
  endpoint_inventory_entry entry;
  if (endpoint_inventory_pick_addresses(&nodes[0].info, &entry) != 0) return kFailed;
  if (!entry.has_ipv4 || !entry.has_ipv6 || entry.ipv4 != "192.0.2.10" || entry.ipv6 != "2001:db8::10") return kFailed;
  endpoint_inventory_entry untouched;
  if (endpoint_inventory_pick_addresses(nullptr, &untouched) == 0) return kFailed;
  if (endpoint_inventory_resolve_host(nullptr, &untouched) == 0 || endpoint_inventory_resolve_host("", &untouched) == 0 ||
      endpoint_inventory_resolve_host("localhost", nullptr) == 0)
    return kFailed;
  return 0;
}

int selftest_inline_endpoint_inventory() {
  endpoint_inventory inventory;
  if (endpoint_inventory_add(&inventory, "Relay.Example.COM", "first_section", 1) != 0 ||
      endpoint_inventory_add(&inventory, "relay.example.com", "second_section", 2) != 0 ||
      endpoint_inventory_add(&inventory, "192.0.2.10", "ip_section", 1) != 0 ||
      endpoint_inventory_add(&inventory, "[2001:db8::10]", "ipv6_section", 16) != 0)
    return kFailed;
  if (inventory.entries.size() != 3 || inventory.sources != 4 || inventory.entries[0].section != "first_section")
    return kFailed;
  endpoint_inventory_entry &host = inventory.entries[0];
  host.resolved = host.has_ipv4 = host.has_ipv6 = true;
  host.ipv4 = "198.51.100.10";
  host.ipv6 = "2001:db8::20";
  std::vector<std::string> addresses, names;
  endpoint_inventory_collect_addresses(&inventory, 1, addresses);
  endpoint_inventory_vpn_hostnames(&inventory, names);
  const bool ok = addresses.size() == 3 && names.size() == 1 &&
                  endpoint_inventory_count(&inventory, ENDPOINT_SET_MASK) == 2 &&
                  endpoint_inventory_resolved_count(&inventory) == 2;
  return ok ? 0 : kFailed;
}

int selftest_inline_endpoint_snapshot_merge() {
  endpoint_snapshot pending, applied, merged;
  pending.wg = {"198.51.100.10"};
  pending.unmarked_proxy = {"2001:db8::10"};
  pending.complete = false;
  pending.valid = true;
  applied.wg = {"198.51.100.10", "198.51.100.20"};
  applied.unmarked_proxy = {"2001:db8::20"};
  applied.complete = true;
  applied.valid = true;
  const bool ok = endpoint_snapshot_merge(merged, pending, applied) == 0 && !merged.complete && merged.valid &&
                  merged.wg == std::vector<std::string>{"198.51.100.10", "198.51.100.20"} &&
                  merged.unmarked_proxy == std::vector<std::string>{"2001:db8::10", "2001:db8::20"};
  endpoint_snapshot_clear(pending);
  endpoint_snapshot_clear(applied);
  endpoint_snapshot_clear(merged);
  return ok ? 0 : kFailed;
}

int selftest_inline_geoip_sets() {
  // Every step runs even after a failed one.
  bool ok = cidr_hashing_holds();
  ok = set_replacement_is_queued() && ok;
  ok = geoip_plan_holds(true) && ok;
  ok = geoip_plan_holds(false) && ok;
  ok = geoip_elements_hold() && ok;
  return ok ? 0 : kFailed;
}

int selftest_inline_dns_startup_probe() {
  for (const startup_probe_step &step : kStartupProbeSteps)
    if (!startup_probe_step_matches(step)) return kFailed;
  return 0;
}
