// dnsmasq takeover costs: the content fingerprint of 50 files holding
// 200,000 nftset lines (against `cksum` over the same files), the publish of
// those files from a stage into the live directory (against `cp` + `mv` of
// the same files), and a takeover
// plus restore of a server list with 5,000 domain-scoped entries, without the
// dnsmasq restart. A lost entry fails the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dns_artifacts_crc.h"
#include "dns/dns_backup.h"
#include "dns/dnsmasq_servers.h"
#include "dns/dnsmasq_stage.h"
#include "dns/dnsmasq_takeover.h"

namespace {

constexpr int kFiles = 50;
constexpr int kLinesPerFile = 4000;
constexpr int kScoped = 5000;

std::string temp_root() {
  char pattern[] = "/tmp/kx-dns-bench-XXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir ? dir : "";
}

std::string nftset_dir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = temp_root() + "/sets";
  std::filesystem::create_directories(dir);
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir + "/kestrelix-s" + std::to_string(f) + ".conf");
    for (int i = 0; i < kLinesPerFile; ++i)
      out << "nftset=/d" << i << ".f" << f << ".example.com/4#inet#kestrelix#kx_dst_" << f << "_v4\n";
  }
  return dir;
}

void BM_DirectoryFingerprint(benchmark::State &state) {
  const std::string dir = nftset_dir();
  for (auto _ : state) benchmark::DoNotOptimize(dns_artifacts_dir_crc32(dir.c_str()));
}
BENCHMARK(BM_DirectoryFingerprint)->Unit(benchmark::kMillisecond);

void BM_CksumReference(benchmark::State &state) {
  const std::string command = "cksum " + nftset_dir() + "/* >/dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) state.SkipWithError("cksum failed");
}
BENCHMARK(BM_CksumReference)->Unit(benchmark::kMillisecond);

void BM_PublishStage(benchmark::State &state) {
  const std::string root = temp_root();
  env_fake_scope fake(root);
  dnsmasq_stage stage;
  stage.path = nftset_dir();
  for (auto _ : state) {
    bool changed = false;
    if (dns_artifacts_publish_stage(stage, &changed) != 0 || !changed) state.SkipWithError("publish failed");
  }
}
BENCHMARK(BM_PublishStage)->Unit(benchmark::kMillisecond);

void BM_CopyMoveReference(benchmark::State &state) {
  const std::string live = temp_root();
  const std::string command = "mkdir -p " + live + "/.incoming && cp " + nftset_dir() + "/* " + live +
                              "/.incoming/ && mv " + live + "/.incoming/* " + live + "/";
  for (auto _ : state)
    if (system(command.c_str()) != 0) state.SkipWithError("cp or mv failed");
}
BENCHMARK(BM_CopyMoveReference)->Unit(benchmark::kMillisecond);

void BM_TakeoverAndRestore(benchmark::State &state) {
  const std::string root = temp_root();
  std::filesystem::create_directories(root + "/etc/config");
  std::filesystem::create_directories(root + "/tmp/.uci");
  std::string dhcp = "\nconfig dnsmasq\n\toption noresolv '0'\n\toption cachesize '1000'\n";
  for (int i = 0; i < kScoped; ++i) dhcp += "\tlist server '/d" + std::to_string(i) + ".lan.test/192.168.1.1'\n";
  dhcp += "\tlist server '1.1.1.1'\n";
  env_fake_scope fake(root);
  logger_set_level(LOG_LEVEL_ERR);
  for (auto _ : state) {
    state.PauseTiming();
    kx_uci_free_context();
    std::ofstream(root + "/etc/config/dhcp") << dhcp;
    state.ResumeTiming();
    dns_auto_backup();
    dns_configure_singbox_forward();
    dns_restore_config(true);
    dns_clear_completed_backups();
    state.PauseTiming();
    const dns_server_split split = dns_dnsmasq_split_servers();
    if (split.scoped.size() != kScoped || dns_join_lines(split.global) != "1.1.1.1") state.SkipWithError("entries lost");
    state.ResumeTiming();
  }
  kx_uci_free_context();
}
BENCHMARK(BM_TakeoverAndRestore)->Unit(benchmark::kMillisecond);

}  // namespace
