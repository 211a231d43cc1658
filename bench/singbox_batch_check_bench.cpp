// The engine checks of a large build: 64 sections of 50 proxies each, every
// outbound proven by the sing-box stand-in before the build trusts it. Each
// figure has its reference measured in the same run:
// - "cold": the batch check and then the per-proxy checks, against the
//   per-proxy checks alone (check processes and wall time);
// - "warm restart": the cache saved to its file, forgotten, loaded again (a
//   daemon restart), then the batch and the per-proxy checks: processes run;
// - "one refused": one proxy sing-box refuses among the 3,200: processes
//   against 2*log2(n)+2, and whether the refused set equals the per-proxy
//   path's.
// - "apply": the whole apply up to the cutover (load, parse, batch, build,
//   final check), cold, against the per-proxy checks alone.
// Run it in the router sandbox with a Release build.
#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apply/helper_prepare.h"
#include "apply/reload_stage.h"
#include "apply/section_tproxy.h"
#include "apply/singbox_stage.h"
#include "apply/stage_paths.h"
#include "config/apply_build.h"
#include "config/config_loader.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "engine/config_check_cache.h"
#include "engine/config_check_cache_file.h"
#include "engine/route_orchestrator.h"
#include "platform/malloc_policy.h"
#include "proxy/link_parser.h"
#include "singbox/singbox_batch_check.h"
#include "singbox/singbox_emit.h"

namespace {

constexpr int kSections = 64;
constexpr int kProxies = 50;
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

using clock_type = std::chrono::steady_clock;

std::string link(int section, int i) {
  const std::string host = "198.18." + std::to_string(section) + "." + std::to_string(i + 1);
  const std::string sni = "n" + std::to_string(section) + "-" + std::to_string(i) + ".example.com";
  const std::string name = "#node-" + std::to_string(i);
  switch (i % 4) {
    case 0:
      return "vless://" + kUuid + "@" + host + ":443?security=tls&sni=" + sni + "&type=ws&path=%2Fws" + name;
    case 1:
      return "trojan://pw" + std::to_string(i) + "@" + host + ":443?sni=" + sni + name;
    case 2:
      return "trojan://pw" + std::to_string(i) + "@" + host + ":443?sni=" + sni + "&type=ws&path=%2Ft" + name;
    default:
      return "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@" + host + ":8388" + name;
  }
}

// A QUIC proxy: refused by the check of a sing-box built without QUIC.
std::string refused_link() { return "hysteria2://pw@198.19.0.1:443?sni=bad.example.com#bad"; }
const char kNoQuicBuild[] = "with_gvisor,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api";

std::string uci_text(bool with_refused) {
  std::string text = "config settings 'settings'\nconfig engine 'engine'\n\toption dns_type 'udp'\n"
                     "\toption dns_server '9.9.9.9'\n";
  for (int s = 0; s < kSections; ++s) {
    text += "config section 's" + std::to_string(s) + "'\n\toption connection_type 'proxy'\n"
            "\toption proxy_config_type 'urltest'\n\tlist user_domains 'd" + std::to_string(s) + ".example'\n";
    for (int i = 0; i < kProxies; ++i)
      text += "\tlist urltest_proxy_links '" + (with_refused && s == 40 && i == 17 ? refused_link() : link(s, i)) +
              "'\n";
  }
  return text;
}

class bench_env {
 public:
  bench_env() {
    char pattern[] = "/tmp/kx-batch-check-bench-XXXXXX";
    root_ = mkdtemp(pattern) ? pattern : "/tmp/kx-batch-check-bench";
    for (const char *dir : {"/tmp/kestrelix", "/tmp/.uci", "/tmp/dnsmasq.d", "/etc/config", "/etc/kestrelix",
                            "/var/run", "/bin"})
      std::filesystem::create_directories(root_ + dir);
    std::filesystem::permissions(root_ + "/tmp/kestrelix", std::filesystem::perms(0755));
    binary_ = root_ + "/bin/sing-box";
    std::filesystem::copy_file(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", binary_);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root_ + "/bin:" + saved_path_).c_str(), 1);
    calls_ = root_ + "/calls";
    setenv("KX_SINGBOX_CALLS", calls_.c_str(), 1);
    env_.emplace(root_);
  }
  ~bench_env() {
    env_.reset();
    unsetenv("KX_SINGBOX_CALLS");
    setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  void write_uci(const std::string &text) {
    std::ofstream(root_ + "/etc/config/kestrelix") << text;
    kx_uci_free_context();
  }
  // A binary the cache has not seen: a cold start.
  void new_binary() {
    const struct timespec times[2] = {{2000 + ++generation_, 0}, {2000 + generation_, 0}};
    utimensat(AT_FDCWD, binary_.c_str(), times, 0);
  }
  void reset_calls() { std::filesystem::remove(calls_); }
  int check_runs() const {
    std::ifstream in(calls_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("check -C", 0) == 0) ++n;
    return n;
  }
  // Forgets the cache in memory (a stopped daemon): a lookup for a binary
  // that is not there unbinds the slot.
  void forget() const {
    ConfigCheckTicket ticket;
    bool hit = false;
    const std::string gone = root_ + "/gone";
    config_check_cache_lookup(CONFIG_CHECK_SINGBOX, gone.c_str(), "x", 1, &ticket, &hit);
  }
  std::string file() const { return root_ + "/tmp/kestrelix/config-check-cache"; }

 private:
  std::string root_, binary_, saved_path_, calls_;
  std::optional<env_fake_scope> env_;
  int generation_ = 0;
};

struct checks_result {
  double ms = 0;
  int runs = 0;
  std::vector<int> refused;  // positions the per-proxy path refused
};

// The per-proxy checks of every member, optionally after the batch check.
checks_result member_checks(bench_env &env, config_record *config, apply_build &build, bool batch) {
  env.reset_calls();
  checks_result r;
  const auto start = clock_type::now();
  config_check_cache_batch_begin();
  if (batch) singbox_batch_precheck(config, build, nullptr);
  int position = 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    for (size_t i = 0; i < sb.parsed_proxies.size(); ++i, ++position) {
      RoutePlan plan;
      proxy_route_plan_init(&plan);
      proxy_orchestrator_build_route_plan(sb.parsed_proxies[i].get(), &plan);
      const std::string tag = s->uci_name + "-" + std::to_string(i);
      EmitResult e = singbox_emit_bridge_emit(sb.parsed_proxies[i].get(), &plan, tag.c_str(), true, nullptr);
      if (e.status == EMIT_REJECTED) r.refused.push_back(position);
      proxy_emit_result_release(&e);
    }
  }
  config_check_cache_batch_end(true);
  r.ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  r.runs = env.check_runs();
  return r;
}

// The loaded configuration, with each section's parsed pool in `build`.
config_record_ptr load_parsed(bench_env &env, bool with_refused, apply_build &build) {
  env.write_uci(uci_text(with_refused));
  config_record_ptr config = config_load_from_uci();
  build = apply_build(*config);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    for (const auto &link : s->urltest_proxy_links) sb.parsed_proxies.push_back(proxy_parse_url(link.c_str()));
  }
  return config;
}

void BM_EngineChecks64x50(benchmark::State &state) {
  malloc_policy_apply();
  bench_env env;
  apply_build config_build, refused_build;
  config_record_ptr config = load_parsed(env, false, config_build);
  config_record_ptr with_refused = load_parsed(env, true, refused_build);
  checks_result alone, batched, warm, refused_alone, refused_batched;
  for (auto _ : state) {
    env.new_binary();
    alone = member_checks(env, config.get(), config_build, false);
    env.new_binary();
    batched = member_checks(env, config.get(), config_build, true);
    config_check_cache_file_save(env.file());
    env.forget();
    config_check_cache_file_load(env.file());
    warm = member_checks(env, config.get(), config_build, true);
    setenv("KX_SINGBOX_TAGS", kNoQuicBuild, 1);
    env.new_binary();
    refused_alone = member_checks(env, with_refused.get(), refused_build, false);
    env.new_binary();
    refused_batched = member_checks(env, with_refused.get(), refused_build, true);
    unsetenv("KX_SINGBOX_TAGS");
  }
  const double n = kSections * kProxies;
  state.counters["cold_check_runs"] = batched.runs;
  state.counters["cold_check_runs_per_proxy_ref"] = alone.runs;
  state.counters["cold_time_ratio_vs_per_proxy"] = batched.ms / alone.ms;
  state.counters["cold_ms"] = batched.ms;
  state.counters["cold_per_proxy_ref_ms"] = alone.ms;
  state.counters["warm_restart_check_runs"] = warm.runs;
  state.counters["one_refused_check_runs"] = refused_batched.runs;
  state.counters["one_refused_bound_2log2n_plus_2"] = 2 * std::log2(n) + 2;
  state.counters["one_refused_per_proxy_ref_runs"] = refused_alone.runs;
  state.counters["one_refused_same_set"] = refused_batched.refused == refused_alone.refused ? 1 : 0;
  state.counters["one_refused_count"] = static_cast<double>(refused_batched.refused.size());
}
BENCHMARK(BM_EngineChecks64x50)->Unit(benchmark::kMillisecond)->Iterations(1);

// The apply up to the cutover with a cold cache (a new binary), against the
// per-proxy checks alone of the same proxies.
void BM_ColdApply64x50(benchmark::State &state) {
  malloc_policy_apply();
  bench_env env;
  apply_build parsed_build;
  config_record_ptr parsed = load_parsed(env, false, parsed_build);
  double apply_ms = 0;
  int apply_runs = 0, failed = 0;
  checks_result alone;
  for (auto _ : state) {
    env.new_binary();
    alone = member_checks(env, parsed.get(), parsed_build, false);
    env.new_binary();
    env.reset_calls();
    const auto start = clock_type::now();
    config_check_cache_batch_begin();
    config_record_ptr config = config_load_from_uci();
    reload_stage stage;
    helper_plan plan;
    bool ok = config && reload_stage_create(stage) == 0;
    apply_build build = config ? apply_build(*config) : apply_build();
    if (ok) {
      helper_plan_point_at_stage(plan, stage);
      ok = config_prepare_xray(config.get(), build, &plan) == 0;
    }
    if (ok) {
      config_assign_tproxy_ports(config.get(), build);
      ok = singbox_regenerate_config_to_dir(config.get(), build, stage.singbox_dir.c_str(), stage.rulesets_dir.c_str(),
                                            stage.status.c_str()) == 0;
    }
    config_check_cache_batch_end(ok);
    apply_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    apply_runs = env.check_runs();
    if (!ok) ++failed;
    helper_plan_clear_stage_paths(plan);
    reload_stage_cleanup(stage);
  }
  if (failed) state.SkipWithError("the apply failed");
  state.counters["apply_ms"] = apply_ms;
  state.counters["apply_check_runs"] = apply_runs;
  state.counters["per_proxy_checks_ref_ms"] = alone.ms;
  state.counters["per_proxy_checks_ref_runs"] = alone.runs;
  state.counters["apply_time_ratio_vs_per_proxy_checks"] = apply_ms / alone.ms;
}
BENCHMARK(BM_ColdApply64x50)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
