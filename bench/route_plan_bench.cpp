// Route plans for 10,000 mixed proxies on one thread, with the sing-box
// probes answered from their cache: without soft matrices, and with a
// 50-rule routing and decision matrix. Reports plans per second and how many
// stand-in runs the first (fresh binary) measurement cost.
#include "core/environment.h"
#include "engine/route_orchestrator.h"
#include "engine/runtime_probes.h"
#include "engine/soft_matrix_files.h"
#include "proxy/link_parser.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::vector<ProxyConfigPtr> mixed_proxies(size_t count) {
  std::vector<ProxyConfigPtr> out;
  for (size_t i = 0; out.size() < count; ++i) {
    const std::string host = "node" + std::to_string(i) + ".example.com";
    std::string link;
    switch (i % 6) {
      case 0:
        link = "vless://" + kUuid + "@" + host +
               ":443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
               "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179&type=tcp#n";
        break;
      case 1:
        link = R"(vmess://{"v":"2","ps":"n","add":")" + host + R"(","port":"443","id":")" + kUuid +
               R"(","aid":"0","net":"ws","path":"/ws","host":")" + host + R"(","tls":"tls","sni":")" + host + R"("})";
        break;
      case 2:
        link = "trojan://pw@" + host + ":443?security=tls&sni=" + host + "&type=grpc&serviceName=svc#n";
        break;
      case 3:
        link = "hysteria2://pw@" + host + ":443?sni=" + host + "&obfs=salamander&obfs-password=x#n";
        break;
      case 4:
        link = "vless://" + kUuid + "@" + host + ":443?security=tls&sni=" + host + "&type=xhttp&path=%2Fx&mode=auto#n";
        break;
      default:
        link = "tuic://" + kUuid + ":pw@" + host + ":443?sni=" + host + "&congestion_control=bbr#n";
        break;
    }
    ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr);
    if (p) out.push_back(std::move(p));
  }
  return out;
}

// A private root with a copy of the stand-in on PATH.
struct BenchEnv {
  BenchEnv() {
    char tmpl[] = "/tmp/kx-route-bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::copy_file(std::string(KX_DOUBLES_BIN_DIR) + "/sing-box", root + "/bin/sing-box");
    setenv("PATH", (root + "/bin:/usr/bin:/bin").c_str(), 1);
    calls = root + "/calls";
    setenv("KX_SINGBOX_CALLS", calls.c_str(), 1);
    std::ofstream(root + "/routing.json") << routing_matrix();
    std::ofstream(root + "/decision.json") << decision_matrix();
  }
  ~BenchEnv() { std::filesystem::remove_all(root); }

  static std::string routing_matrix() {
    std::string doc = R"({"schema":1,"routing_rules":[)";
    for (int i = 0; i < 25; ++i) {
      if (i) doc += ",";
      doc += R"({"match":{"all":[{"fact":"proxy.protocol","eq":"socks"},{"fact":"proxy.transport","in":["tcp","ws"]}]},)"
             R"("prefer_route":"xray"})";
    }
    return doc + "]}";
  }
  static std::string decision_matrix() {
    std::string doc = R"({"schema":1,"decision_rules":[)";
    for (int i = 0; i < 25; ++i) {
      if (i) doc += ",";
      doc += R"({"match":{"all":[{"fact":"proxy.protocol","eq":"anytls"}]},"action_kind":"drop_field",)"
             R"("subjects":["tls.insecure"]})";
    }
    return doc + "]}";
  }

  int runs() const {
    std::ifstream in(calls);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }

  std::string root, calls;
};

void plans(benchmark::State &state, bool matrices) {
  BenchEnv bench;
  env_fake_scope env(bench.root);
  std::vector<ProxyConfigPtr> proxies = mixed_proxies(10000);
  // The matrices through their environment variables; without them (and with
  // the options off in the private root) there are none.
  const SoftMatrixDescriptor *routing = soft_matrix_descriptor_for(SOFT_MATRIX_ROUTING);
  const SoftMatrixDescriptor *decision = soft_matrix_descriptor_for(SOFT_MATRIX_DECISION);
  if (matrices) {
    setenv(routing->environment, (bench.root + "/routing.json").c_str(), 1);
    setenv(decision->environment, (bench.root + "/decision.json").c_str(), 1);
  } else {
    unsetenv(routing->environment);
    unsetenv(decision->environment);
  }
  proxy_soft_matrix_drop_cache();
  // The fresh binary: one measurement probes it, every later one is cached.
  EngineCapabilitySet caps;
  proxy_caps_probe_singbox(nullptr, &caps);
  state.counters["fresh_binary_runs"] = bench.runs();
  size_t done = 0;
  for (auto _ : state) {
    for (const ProxyConfigPtr &p : proxies) {
      RoutePlan plan;
      benchmark::DoNotOptimize(proxy_orchestrator_build_route_plan(p.get(), &plan));
      ++done;
    }
  }
  state.counters["plans_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["runs_after"] = bench.runs();
  unsetenv(routing->environment);
  unsetenv(decision->environment);
  proxy_soft_matrix_drop_cache();
}

void BM_RoutePlansWithoutMatrices(benchmark::State &state) { plans(state, false); }
void BM_RoutePlansWithFiftyRules(benchmark::State &state) { plans(state, true); }

BENCHMARK(BM_RoutePlansWithoutMatrices)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoutePlansWithFiftyRules)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
