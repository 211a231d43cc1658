// Configuration loading: a package of 64 routing sections with 50 proxy links
// each (URL tests and subscription extra links, with user domains and
// subnets for the duplicate check), loaded into the configuration record from
// a package already in the thread's context and from the file; and packages
// of many small sections, whose load time must grow with the section count
// and not faster.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config_loader.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"

namespace {

constexpr int kSections = 64;
constexpr int kLinks = 50;

std::string link(int section, int i) {
  std::string host = "s" + std::to_string(section) + "-" + std::to_string(i) + ".example.net";
  switch (i % 3) {
    case 0:
      return "vless://2f3b1c1e-6a7d-4a4e-9d3b-" + std::to_string(100000000000 + section * 100 + i) + "@" + host +
             ":443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk=" +
             "Zq7a0bH3xY5uV2mN8kL4jG6fD1sA9pO3iU7yT5rE2wQ&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision#" +
             std::to_string(i);
    case 1:
      return "trojan://pass-" + std::to_string(i) + "@" + host + ":443?sni=" + host + "&type=ws&path=%2Fws#T" +
             std::to_string(i);
    default:
      return "hysteria2://hy-" + std::to_string(i) + "@" + host + ":8443?sni=" + host + "&obfs=salamander#H" +
             std::to_string(i);
  }
}

std::string package() {
  std::string text =
      "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns.google'\n"
      "\toption clash_api_enabled '1'\n\tlist excluded_domains 'bank.example.com'\n"
      "\tlist excluded_ips '203.0.113.0/24'\n"
      "config settings 'settings'\n\toption update_interval '1d'\n";
  for (int s = 0; s < kSections; ++s) {
    const std::string name = "section_" + std::to_string(s);
    text += "config section '" + name + "'\n\toption name 'Section " + std::to_string(s) + "'\n";
    if (s % 2 == 0) {
      text += "\toption connection_type 'urltest'\n";
      for (int i = 0; i < kLinks; ++i) text += "\tlist urltest_proxy_links '" + link(s, i) + "'\n";
    } else {
      text += "\toption connection_type 'proxy'\n\toption proxy_config_type 'subscription'\n"
              "\tlist subscription_url 'https://sub.example.com/" + std::to_string(s) + "'\n"
              "\toption subscription_extra_proxy_links_enabled '1'\n";
      for (int i = 0; i < kLinks; ++i) text += "\tlist subscription_extra_proxy_links '" + link(s, i) + "'\n";
    }
    for (int d = 0; d < 20; ++d)
      text += "\tlist user_domains 'd" + std::to_string(d) + ".s" + std::to_string(s) + ".example.org'\n";
    text += "\tlist user_subnets '10." + std::to_string(s) + ".0.0/16'\n";
    text += "\tlist community_lists 'list_" + std::to_string(s) + "'\n";
  }
  return text;
}

// `count` small proxy sections, each with its own link, user domains, subnet
// and community list (no duplicates between them).
std::string many_sections_package(int count) {
  std::string text =
      "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns.google'\n"
      "config settings 'settings'\n\toption update_interval '1d'\n";
  for (int s = 0; s < count; ++s) {
    const std::string n = std::to_string(s);
    text += "config section 's" + n + "'\n\toption name 'Section " + n +
            "'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
            "\toption proxy_string 'trojan://pass-" + n + "@h" + n + ".example.net:443?sni=h" + n +
            ".example.net&type=ws&path=%2Fws#T" + n + "'\n";
    for (int d = 0; d < 3; ++d)
      text += "\tlist user_domains 'd" + std::to_string(d) + ".s" + n + ".example.org'\n";
    text += "\tlist user_subnets '10." + std::to_string(s / 256 % 256) + "." + std::to_string(s % 256) + ".0/24'\n";
    text += "\tlist community_lists 'list_" + n + "'\n";
  }
  return text;
}

struct bench_world {
  std::string root;
  std::optional<env_fake_scope> env; // every fixed path below root
  explicit bench_world(const std::string &text = package()) {
    char tmpl[] = "/tmp/kx-config-bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/etc/config");
    std::filesystem::create_directories(root + "/tmp/.uci");
    std::filesystem::create_directories(root + "/tmp/kestrelix");
    std::ofstream(root + "/etc/config/kestrelix") << text;
    env.emplace(root);
    logger_set_syslog_writer([](int, const char *) {});
    logger_init();
    logger_set_level(LOG_LEVEL_INFO);
    logger_set_sinks(LOGGER_SINK_SYSLOG);
  }
  ~bench_world() {
    kx_uci_free_context();
    env.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_ConfigLoad64x50(benchmark::State &state) {
  bench_world world;
  kx_uci_free_context();
  for (auto _ : state) {
    config_record_ptr config = config_load_from_uci();
    if (!config || config->section_count() != kSections) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(config.get());
  }
}
BENCHMARK(BM_ConfigLoad64x50)->Unit(benchmark::kMillisecond);

// Each load parses the package file again, as a reload after a change does.
void BM_ConfigLoad64x50FromFile(benchmark::State &state) {
  bench_world world;
  for (auto _ : state) {
    kx_uci_free_context();
    config_record_ptr config = config_load_from_uci();
    if (!config || config->section_count() != kSections) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(config.get());
  }
}
BENCHMARK(BM_ConfigLoad64x50FromFile)->Unit(benchmark::kMillisecond);

// From the file, as `kestrelix check` does; the time per section should stay
// flat from 1,000 to 10,000 sections.
void BM_ConfigLoadManySections(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  bench_world world(many_sections_package(count));
  for (auto _ : state) {
    kx_uci_free_context();
    config_record_ptr config = config_load_from_uci();
    if (!config || config->section_count() != count) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(config.get());
  }
  state.counters["per_section"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
// The warm-up keeps the first touch of a fresh heap out of the figure.
BENCHMARK(BM_ConfigLoadManySections)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(10000)
    ->MinWarmUpTime(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
