// The outbound builders at the size of a large router configuration:
// - 500 mixed proxies through the sing-box plan emission without the check
//   (outbounds per second; the target is at least 50,000/s);
// - the same 500 with the per-proxy check against the sing-box stand-in: one
//   stand-in run per distinct outbound text on the first pass, none on the
//   second (reported as counters);
// - the xray split configuration for 500 bridges without the xray run (the
//   target is under 100 ms).
#include "config/apply_build.h"
#include "core/environment.h"
#include "engine/route_orchestrator.h"
#include "proxy/link_parser.h"
#include "singbox/singbox_emit.h"
#include "xray/xray_bridge_runtime.h"
#include "xray/xray_split_config.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::vector<std::string> mixed_links(size_t count) {
  std::vector<std::string> links;
  for (size_t i = 0; links.size() < count; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.com";
    switch (i % 4) {
      case 0:
        links.push_back("vless://" + kUuid + "@" + host +
                        ":443?security=reality&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0a1b&fp=chrome"
                        "&flow=xtls-rprx-vision&sni=www.example.org&type=tcp#v");
        break;
      case 1:
        links.push_back("trojan://pw" + std::to_string(i) + "@" + host +
                        ":443?type=ws&path=%2Fchat%3Fed%3D2048&host=cdn.example.org&security=tls#t");
        break;
      case 2:
        links.push_back("hysteria2://pw" + std::to_string(i) + "@" + host + ":443?sni=h.example.org#h");
        break;
      default:
        links.push_back("tuic://" + kUuid + ":pw@" + host + ":443?congestion_control=bbr&alpn=h3#u");
        break;
    }
  }
  return links;
}

struct prepared {
  std::vector<ProxyConfigPtr> proxies;
  std::vector<RoutePlan> plans;  // the orchestrator's verdicts, kept as templates
};

prepared prepare(size_t count) {
  prepared p;
  for (const std::string &link : mixed_links(count)) {
    ProxyConfigPtr proxy = proxy_parse_url_labeled(link, nullptr);
    if (!proxy) continue;
    RoutePlan plan;
    proxy_route_plan_init(&plan);
    if (proxy_orchestrator_build_route_plan(proxy.get(), &plan) != 1 || plan.route != ROUTE_SINGBOX) continue;
    p.proxies.push_back(std::move(proxy));
    p.plans.push_back(std::move(plan));
  }
  return p;
}

// Emits every proxy once; the number emitted.
int emit_all(const prepared &p, bool run_check) {
  int emitted = 0;
  for (size_t i = 0; i < p.plans.size(); ++i) {
    RoutePlan plan;
    proxy_route_plan_init(&plan);
    plan.proxy = proxy_config_clone(p.plans[i].proxy.get());
    plan.caps = p.plans[i].caps;
    plan.route = p.plans[i].route;
    plan.trace = p.plans[i].trace;
    std::string tag = "p" + std::to_string(i);
    EmitResult r = singbox_emit_plan(&plan, tag.c_str(), run_check);
    emitted += r.status == EMIT_EMITTED ? 1 : 0;
  }
  return emitted;
}

struct sandbox_root {
  std::string root;
  sandbox_root() {
    char pattern[] = "/tmp/kx-outbound-bench-XXXXXX";
    root = mkdtemp(pattern) ? pattern : "/tmp";
    std::filesystem::create_directories(root + "/tmp/kestrelix");
    std::filesystem::create_directories(root + "/etc/config");
  }
  ~sandbox_root() { std::filesystem::remove_all(root); }
};

int count_lines(const std::string &path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void BM_SingboxEmitPlanUnchecked(benchmark::State &state) {
  sandbox_root box;
  env_fake_scope env(box.root);
  prepared p = prepare(500);
  int emitted = 0;
  for (auto _ : state) emitted = emit_all(p, false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.plans.size()));
  state.counters["emitted"] = emitted;
}
BENCHMARK(BM_SingboxEmitPlanUnchecked)->Unit(benchmark::kMillisecond);

void BM_SingboxEmitPlanChecked(benchmark::State &state) {
  sandbox_root box;
  env_fake_scope env(box.root);
  const std::string calls = box.root + "/calls";
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + ":" + saved_path).c_str(), 1);
  setenv("KX_SINGBOX_CALLS", calls.c_str(), 1);
  prepared p = prepare(500);
  int first_runs = 0, second_runs = 0, emitted = 0;
  for (auto _ : state) {
    int before = count_lines(calls);
    emitted = emit_all(p, true);
    int middle = count_lines(calls);
    emit_all(p, true);
    first_runs = middle - before;
    second_runs = count_lines(calls) - middle;
  }
  unsetenv("KX_SINGBOX_CALLS");
  setenv("PATH", saved_path.c_str(), 1);
  state.counters["emitted"] = emitted;
  state.counters["checks_first_pass"] = first_runs;
  state.counters["checks_second_pass"] = second_runs;
}
BENCHMARK(BM_SingboxEmitPlanChecked)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_XraySplitConfig500(benchmark::State &state) {
  sandbox_root box;
  env_fake_scope env(box.root);
  xray_version_cache_set_path(box.root + "/no-xray");  // stops before the xray run
  config_record_ptr config(new config_record{});
  config->xray_fragment = true;
  for (int s = 0; s < 5; ++s) {
    section_record_ptr section(new section_record{});
    section->uci_name = "s" + std::to_string(s);
    config->sections.push_back(std::move(section));
  }
  apply_build build(*config);
  std::vector<std::string> links = mixed_links(500);
  for (size_t i = 0; i < links.size(); ++i) {
    ProxyConfigPtr proxy = proxy_parse_url_labeled(links[i], nullptr);
    if (!proxy) continue;
    proxy->force_xray = true;
    proxy->xray_bridge_port = 20200 + static_cast<int>(i);
    build.sections[i % 5].parsed_proxies.push_back(std::move(proxy));
  }
  const std::string dir = box.root + "/tmp/kestrelix/xray.d";
  const std::string base = xray_base_config_path(dir.c_str());
  for (auto _ : state) {
    for (auto [s, sb] : sections_with_builds(*config, build))
      for (ProxyConfigPtr &p : sb.parsed_proxies) p->xray_bridge_state = XRAY_BRIDGE_ASSIGNED;
    benchmark::DoNotOptimize(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()));
  }
  xray_version_cache_set_path("");
}
BENCHMARK(BM_XraySplitConfig500)->Unit(benchmark::kMillisecond);

}  // namespace
