// UCI store: parse and walk a 5,000-section package, from memory and through
// a context load from a file, option lookups on a loaded package (in the
// store and through the access layer), and a long run of changes staged in
// one context beside the same changes replayed as a delta.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/uci_access.h"
#include "platform/uci_context.h"
#include "platform/uci_delta.h"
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

// The package `bench` holding `text`, in a tree of its own.
struct temp_config {
  std::string root;
  explicit temp_config(const std::string &text = big_package()) {
    char tmpl[] = "/tmp/kx-uci-bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/etc/config");
    std::filesystem::create_directories(root + "/tmp/.uci");
    std::ofstream(root + "/etc/config/bench") << text;
  }
  ~temp_config() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::unique_ptr<uci_context> context() const {
    auto ctx = std::make_unique<uci_context>();
    ctx->confdir = root + "/etc/config";
    ctx->overridedir.clear();
    ctx->delta_paths = {root + "/tmp/.uci"};
    return ctx;
  }
};

void BM_UciLoadAndWalk5000(benchmark::State &state) {
  temp_config tree;
  for (auto _ : state) {
    auto ctx = tree.context();
    uci_package *p = nullptr;
    if (uci_load(*ctx, "bench", &p) != UCI_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(walk(*p));
  }
  state.counters["sections"] = kSections;
}
BENCHMARK(BM_UciLoadAndWalk5000)->Unit(benchmark::kMillisecond);

void BM_UciLookupOption(benchmark::State &state) {
  temp_config tree;
  auto ctx = tree.context();
  uci_package *p = nullptr;
  uci_load(*ctx, "bench", &p);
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

// 16,784 changes on a package of 10,000 sections, staged one call at a
// time in one context (each an address looked up, then the change), against
// the same changes replayed as the delta file that context saves. A mix a
// router sees, with every kind that moves sections: option sets, list adds
// and option deletes, section deletes, moves, renames and adds. Each side
// starts from the package loaded and ends with it in order, ready to walk.
// Counters: "one_context_ms" and "delta_ms", the CPU time of the best of
// the iterations for each, and "context_over_delta", which stays at most
// 1.5 ("meets" is 1 when it does): a change that costs a pass over the
// sections outside a replay makes it hundreds.
constexpr int kEditSections = 10000;
constexpr int kEdits = 16784;

struct staged_edit {
  enum kind { set, add_list, delete_option, delete_section, reorder, rename, add } what;
  std::string address;  // "p.section[.option][=value]"; the type, for an add
};

// The changes, drawn from a fixed sequence over the sections alive at each
// point, so every one applies.
std::vector<staged_edit> staged_edits() {
  std::vector<std::string> alive;
  for (int i = 0; i < kEditSections; ++i) alive.push_back("s" + std::to_string(i));
  std::vector<staged_edit> edits;
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto draw = [&](uint64_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % below;
  };
  int renamed = 0;
  while (edits.size() < static_cast<size_t>(kEdits)) {
    const size_t at = draw(alive.size());
    const std::string section = "bench." + alive[at];
    switch (draw(20)) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        edits.push_back({staged_edit::set, section + ".o" + std::to_string(draw(4)) + "=v" + std::to_string(draw(1000))});
        break;
      case 6: case 7:
        edits.push_back({staged_edit::add_list, section + ".l=item" + std::to_string(draw(1000))});
        break;
      case 8: case 9:
        edits.push_back({staged_edit::delete_option, section + ".o1"});
        break;
      case 10: case 11: case 12:
        edits.push_back({staged_edit::delete_section, section});
        alive[at] = alive.back();
        alive.pop_back();
        break;
      case 13: case 14: case 15:
        edits.push_back({staged_edit::reorder, section + "=" + std::to_string(draw(alive.size()))});
        break;
      case 16: case 17:
        alive[at] = "r" + std::to_string(renamed++);
        edits.push_back({staged_edit::rename, section + "=" + alive[at]});
        break;
      default:
        edits.push_back({staged_edit::add, "t"});  // its name is the store's to give: changed no further
    }
  }
  return edits;
}

std::string edit_package() {
  std::string text;
  for (int i = 0; i < kEditSections; ++i)
    text += "config t 's" + std::to_string(i) + "'\n\toption o0 'a'\n\toption o1 'b'\n\tlist l 'x'\n";
  return text;
}

double cpu_ms() {
  struct timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

uci_status stage(uci_context &ctx, uci_package *pkg, const staged_edit &e) {
  if (e.what == staged_edit::add) return uci_add_section(ctx, pkg, e.address, nullptr);
  uci_ptr ptr;
  if (uci_status st = uci_lookup(ctx, ptr, e.address, true); st != UCI_OK) return st;
  switch (e.what) {
    case staged_edit::set: return uci_set(ctx, ptr);
    case staged_edit::add_list: return uci_add_list(ctx, ptr);
    case staged_edit::delete_option:
    case staged_edit::delete_section: return uci_delete(ctx, ptr);
    case staged_edit::reorder: return uci_reorder_section(ctx, ptr);
    default: return uci_rename(ctx, ptr);
  }
}

void BM_UciEditsInOneContextAgainstADelta(benchmark::State &state) {
  const temp_config tree(edit_package());
  const std::vector<staged_edit> edits = staged_edits();
  double context_best = 1e30, delta_best = 1e30;
  for (auto _ : state) {
    auto ctx = tree.context();
    uci_package *pkg = nullptr;
    if (uci_load(*ctx, "bench", &pkg) != UCI_OK) return state.SkipWithError("load failed");
    double start = cpu_ms();
    for (const staged_edit &e : edits)
      if (stage(*ctx, pkg, e) != UCI_OK && e.what != staged_edit::delete_option)
        return state.SkipWithError(("change failed: " + e.address).c_str());
    pkg = uci_find_package(*ctx, "bench");
    context_best = std::min(context_best, cpu_ms() - start);
    std::string delta;
    for (const uci_delta &d : pkg->delta) uci_delta_format(delta, "bench", d);

    auto replay_ctx = tree.context();
    uci_package *replayed = nullptr;
    if (uci_load(*replay_ctx, "bench", &replayed) != UCI_OK) return state.SkipWithError("load failed");
    start = cpu_ms();
    uci_delta_replay(*replayed, uci_delta_parse_text(delta, "bench"));
    delta_best = std::min(delta_best, cpu_ms() - start);
    if (!uci_package_same_content(*pkg, *replayed)) return state.SkipWithError("the two runs differ");
  }
  state.counters["one_context_ms"] = context_best;
  state.counters["delta_ms"] = delta_best;
  state.counters["context_over_delta"] = context_best / delta_best;
  state.counters["meets"] = context_best <= 1.5 * delta_best ? 1 : 0;
  state.counters["edits"] = kEdits;
}
BENCHMARK(BM_UciEditsInOneContextAgainstADelta)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
