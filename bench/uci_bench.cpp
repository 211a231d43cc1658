// UCI store: parse and walk a 5,000-section package, from memory and through
// a context load from a file, and option lookups on a loaded package (in the
// store and through the access layer).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/uci_access.h"
#include "platform/uci_context.h"
#include "platform/uci_parser.h"

namespace {

constexpr int kSections = 5000;

std::string big_package() {
  std::string text;
  for (int i = 0; i < kSections; ++i) {
    if (i % 2)
      text += "config rule\n";
    else
      text += "config host 'h" + std::to_string(i) + "'\n";
    text += "\toption name 'entry " + std::to_string(i) + "'\n";
    text += "\toption enabled '1'\n";
    text += "\toption target \"10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\"\n";
    text += "\tlist port '80'\n\tlist port '443'\n";
  }
  return text;
}

size_t walk(const uci_package &pkg) {
  size_t bytes = 0;
  for (const auto &s : pkg.sections) {
    bytes += s->name.size() + s->type.size();
    for (const auto &o : s->options) {
      bytes += o.name.size() + o.value.size();
      for (const auto &item : o.items) bytes += item.size();
    }
  }
  return bytes;
}

void BM_UciParseAndWalk5000(benchmark::State &state) {
  const std::string text = big_package();
  for (auto _ : state) {
    uci_package pkg;
    pkg.name = "bench";
    uci_parse_package_text(text, pkg, true, nullptr);
    benchmark::DoNotOptimize(walk(pkg));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["sections"] = kSections;
}
BENCHMARK(BM_UciParseAndWalk5000)->Unit(benchmark::kMillisecond);

struct temp_config {
  std::string root;
  temp_config() {
    char tmpl[] = "/tmp/kx-uci-bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/etc/config");
    std::filesystem::create_directories(root + "/tmp/.uci");
    std::ofstream(root + "/etc/config/bench") << big_package();
  }
  ~temp_config() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_UciLoadAndWalk5000(benchmark::State &state) {
  temp_config tree;
  for (auto _ : state) {
    uci_context ctx;
    ctx.confdir = tree.root + "/etc/config";
    ctx.overridedir.clear();
    ctx.delta_paths = {tree.root + "/tmp/.uci"};
    uci_package *p = nullptr;
    if (uci_load(ctx, "bench", &p) != UCI_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(walk(*p));
  }
  state.counters["sections"] = kSections;
}
BENCHMARK(BM_UciLoadAndWalk5000)->Unit(benchmark::kMillisecond);

void BM_UciLookupOption(benchmark::State &state) {
  temp_config tree;
  uci_context ctx;
  ctx.confdir = tree.root + "/etc/config";
  ctx.delta_paths = {tree.root + "/tmp/.uci"};
  uci_package *p = nullptr;
  uci_load(ctx, "bench", &p);
  std::vector<std::string> names;
  for (int i = 0; i < kSections; i += 2) names.push_back(std::string("h").append(std::to_string(i)));
  size_t i = 0;
  for (auto _ : state) {
    uci_section *s = p->find_section(names[i++ % names.size()]);
    benchmark::DoNotOptimize(s ? s->find_option("target") : nullptr);
  }
}
BENCHMARK(BM_UciLookupOption);

// The access layer's read of one option from a package its thread holds.
void BM_KxUciGet(benchmark::State &state) {
  temp_config tree;
  env_fake_scope env(tree.root);
  kx_uci_free_context();
  char out[64];
  if (kx_uci_get("bench", "h0", "target", out, sizeof(out)) != 0) state.SkipWithError("get failed");
  std::vector<std::string> names;
  for (int i = 0; i < kSections; i += 2) names.push_back(std::string("h").append(std::to_string(i)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(kx_uci_get("bench", names[i++ % names.size()].c_str(), "target", out, sizeof(out)));
  kx_uci_free_context();
}
BENCHMARK(BM_KxUciGet);

}  // namespace
