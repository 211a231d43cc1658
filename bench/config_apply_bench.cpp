// The configuration apply of a large router, up to the cutover: 64 URL-test
// sections of 50 proxy links each, loaded from UCI, through the lists step,
// the proxy parsing and helper preparation, the staged sing-box build (its
// check by the stand-in, validated-config cache warm after the first pass),
// the endpoint snapshot and the staged dnsmasq files with the nft batch
// generated and fingerprinted. What the cutover does live (nft batch load,
// policy routing, dnsmasq restart) and the engine's start are not in the
// figure. Peak RSS of the process is reported (targets: under 1 s, 32 MiB),
// with the thread's CPU time and context switches per apply, and the
// resident size once the applies are over and their memory handed back
// ("idle_rss_kb", target 16 MiB) beside the size before the first apply
// ("rss_before_kb").
//
// BM_StartupSectionsGrowth: the part of the start-up apply that grows with
// the sections, run without a daemon: the load of a package of n proxy
// sections, each a family of dnsmasq files of its own (FakeIP off, one user
// domain), and the apply's dnsmasq step (every family staged with an empty
// reuse cache, the stage fingerprinted and published), at n = 2,000, 4,000
// and 8,000, beside a twin package of the same size: 100 sections holding
// n domains as long as a section. Counters per size: "<n>_ms" and
// "twin_<n>_ms", the CPU time of the process and the programs it ran, best
// of three; "<n>_over_twin", what a section costs against its size in
// domains, which must not grow with n ("twin_growth", the ratio at 8,000
// over the ratio at 2,000: target at most 1.5); from 4,000 on
// "<n>_over_half" (target: at most 2.5 per doubling). "meets" is 1 when
// both targets are kept.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apply/dnsmasq_artifacts.h"
#include "apply/helper_prepare.h"
#include "apply/reload_stage.h"
#include "apply/section_tproxy.h"
#include "apply/singbox_stage.h"
#include "apply/stage_paths.h"
#include "bench/bench_usage.h"
#include "config/apply_build.h"
#include "config/config_loader.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "firewall/endpoint_inventory.h"
#include "lists/download_run.h"
#include "lists/global_excludes.h"
#include "platform/malloc_policy.h"

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Servers are addresses, so the endpoint snapshot resolves nothing.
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
      return "hysteria2://pw" + std::to_string(i) + "@" + host + ":443?sni=" + sni + name;
    default:
      return "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@" + host + ":8388" + name;
  }
}

// VmRSS of this process in kB, 0 when unread.
long resident_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string large_router_uci() {
  std::string text = "config settings 'settings'\nconfig engine 'engine'\n\toption dns_type 'udp'\n"
                     "\toption dns_server '9.9.9.9'\n";
  for (int s = 0; s < 64; ++s) {
    text += "config section 's" + std::to_string(s) + "'\n\toption connection_type 'proxy'\n"
            "\toption proxy_config_type 'urltest'\n\tlist user_domains 'd" + std::to_string(s) + ".example'\n";
    for (int i = 0; i < 50; ++i) text += "\tlist urltest_proxy_links '" + link(s, i) + "'\n";
  }
  return text;
}

// One apply up to the cutover: 0 when every step succeeded, else the number
// of the first step that failed (1 load, 2 stage, 3 proxies, 4 sing-box
// build, 5 endpoint snapshot, 6 networking prep).
int apply_until_cutover() {
  config_record_ptr config = config_load_from_uci();
  if (!config) return 1;
  apply_build build(*config);
  config_lists_download(config.get(), build, false);
  config_lists_apply_global_excludes(config.get(), build);
  sections_force_disable_fakeip_for_geoip(config.get(), build);
  config_disable_sections_with_unresolved_exclusions(config.get(), build);
  reload_stage stage;
  if (reload_stage_create(stage) != 0) return 2;
  helper_plan plan;
  helper_plan_point_at_stage(plan, stage);
  int failed = config_prepare_xray(config.get(), build, &plan) != 0 ? 3 : 0;
  config_prepare_trusttunnel(config.get(), build, &plan);
  openflux_assign_ports(config.get(), build, &plan);
  config_prepare_naive(config.get(), build, &plan);
  config_prepare_fptn(config.get(), build, &plan);
  config_assign_tproxy_ports(config.get(), build);
  if (!failed && singbox_regenerate_config_to_dir(config.get(), build, stage.singbox_dir.c_str(),
                                                  stage.rulesets_dir.c_str(), stage.status.c_str()) != 0)
    failed = 4;
  if (!failed && config_nftables_prepare_endpoint_resolution_cache(config.get(), build) != 0) failed = 5;
  networking_prep prep;
  if (!failed && config_apply_prepare_networking_prep(config.get(), build, true, 0, prep) != 0) failed = 6;
  networking_prep_clear(prep);
  endpoint_snapshot_discard_pending();
  helper_plan_clear_stage_paths(plan);
  reload_stage_cleanup(stage);
  return failed;
}

void BM_ConfigApply64x50(benchmark::State &state) {
  // The allocator options the program sets at its start.
  malloc_policy_apply();
  char pattern[] = "/tmp/kx-config-apply-bench-XXXXXX";
  const std::string root = mkdtemp(pattern) ? pattern : "/tmp";
  // /var/run holds the nft batch file the networking prep renders.
  for (const char *dir : {"/tmp/kestrelix", "/tmp/.uci", "/tmp/dnsmasq.d", "/etc/config", "/etc/kestrelix", "/var/run"})
    std::filesystem::create_directories(root + dir);
  std::filesystem::permissions(root + "/tmp/kestrelix", std::filesystem::perms(0755));
  std::ofstream(root + "/etc/config/kestrelix") << large_router_uci();
  {
    env_fake_scope env(root);
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + ":" + saved_path).c_str(), 1);
    const long before_kb = resident_kb();
    // The first pass fills the validated-config cache; a figure of passes
    // that stopped early would be no figure at all.
    const int cold = apply_until_cutover();
    if (cold != 0) state.SkipWithError(("the apply failed at step " + std::to_string(cold)).c_str());
    int failed = 0;
    thread_usage usage_sum;
    for (auto _ : state) {
      state.PauseTiming();
      const thread_usage start = thread_usage::now();
      state.ResumeTiming();
      if (apply_until_cutover() != 0) ++failed;
      state.PauseTiming();
      usage_sum.add_since(start);
      state.ResumeTiming();
    }
    if (failed > 0) state.SkipWithError("a timed apply failed");
    usage_sum.report(state, "apply");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
    // What the daemon does after each apply.
    malloc_policy_release();
    state.counters["rss_before_kb"] = static_cast<double>(before_kb);
    state.counters["idle_rss_kb"] = static_cast<double>(resident_kb());
    setenv("PATH", saved_path.c_str(), 1);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConfigApply64x50)->Unit(benchmark::kMillisecond)->Iterations(5);

// n proxy sections of one user domain each, or `twin` sections sharing
// n domains of about a section's length; every section is a family of
// dnsmasq files.
std::string sections_uci(int n, int twin) {
  std::string text = "config settings 'settings'\nconfig engine 'engine'\n\toption dns_type 'udp'\n"
                     "\toption dns_server '9.9.9.9'\n";
  const int sections = twin ? twin : n;
  for (int s = 0; s < sections; ++s) {
    const std::string id = std::to_string(s);
    text += "config section 's" + id + "'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
            "\toption proxy_string 'trojan://pw@198.18." + std::to_string(s / 250 % 250) + "." + std::to_string(s % 250 + 1) +
            ":443?sni=n" + id + ".example.com#n" + id + "'\n\toption disable_fakeip '1'\n";
    const std::string pad = twin ? "." + std::string(63, 'a') + "." + std::string(63, 'b') : "";
    for (int d = s; d < n; d += sections) text += "\tlist user_domains 'd" + std::to_string(d) + pad + ".example'\n";
  }
  return text;
}

// CPU time of the process and of the programs it waited for, in ms.
double process_cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage r{};
    getrusage(who, &r);
    ms += (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

// The load and the dnsmasq step of a start-up apply: its CPU time, or -1
// when a step failed.
double startup_load_and_dnsmasq_ms(const std::string &root, const std::string &uci) {
  std::ofstream(root + "/etc/config/kestrelix") << uci;
  kx_uci_free_context();
  dns_artifacts_cache_clear();
  dns_artifacts_remove_live();
  const double start = process_cpu_ms();
  config_record_ptr config = config_load_from_uci();
  if (!config) return -1;
  apply_build build(*config);
  dnsmasq_stage stage;
  uint32_t fingerprint = 0;
  bool changed = false;
  const bool ok = dns_artifacts_stage_all(config.get(), build, stage, true) == 0 &&
                  dns_artifacts_staged_fingerprint(stage, &fingerprint) == 0 && dns_artifacts_publish_stage(stage, &changed) == 0;
  scratch_dir_release(stage);
  return ok && changed ? process_cpu_ms() - start : -1;
}

void BM_StartupSectionsGrowth(benchmark::State &state) {
  char pattern[] = "/tmp/kx-startup-sections-bench-XXXXXX";
  const std::string root = mkdtemp(pattern) ? pattern : "/tmp";
  for (const char *dir : {"/tmp/kestrelix", "/tmp/.uci", "/tmp/dnsmasq.d", "/etc/config", "/etc/kestrelix", "/var/run"})
    std::filesystem::create_directories(root + dir);
  {
    env_fake_scope env(root);
    auto best = [&](int n, int twin) {
      const std::string uci = sections_uci(n, twin);
      double ms = -1;
      for (int run = 0; run < 3; ++run) {
        const double one = startup_load_and_dnsmasq_ms(root, uci);
        if (one < 0) return -1.0;
        ms = ms < 0 ? one : std::min(ms, one);
      }
      return ms;
    };
    bool meets = true;
    double half = 0, first_over_twin = 0, over_twin = 0;
    for (auto _ : state) {
      for (int n : {2000, 4000, 8000}) {
        const double ms = best(n, 0), twin = best(n, 100);
        if (ms < 0 || twin < 0) {
          state.SkipWithError("a load or the dnsmasq step failed");
          break;
        }
        const std::string size = std::to_string(n);
        state.counters[size + "_ms"] = ms;
        state.counters["twin_" + size + "_ms"] = twin;
        over_twin = ms / twin;
        state.counters[size + "_over_twin"] = over_twin;
        if (first_over_twin == 0) first_over_twin = over_twin;
        if (half > 0) {
          state.counters[size + "_over_half"] = ms / half;
          meets = meets && ms / half <= 2.5;
        }
        half = ms;
      }
      const double growth = first_over_twin > 0 ? over_twin / first_over_twin : 0;
      state.counters["twin_growth"] = growth;
      meets = meets && growth > 0 && growth <= 1.5;
    }
    state.counters["meets"] = meets;
    kx_uci_free_context();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StartupSectionsGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
