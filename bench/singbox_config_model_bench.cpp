// The configuration document at the scale of large subscriptions: 10,000
// outbounds, each looked up by tag right after it is added (the tag index
// against a plain scan of the array), and the split files of a document of
// 3,200 outbounds saved into a directory. Targets: the indexed build at least
// 50 times faster than the scan and under 20 ms; the save under 100 ms. The
// outbound objects are made before the timed part: json-c's allocation of
// 10,000 objects costs the same either way and is not what is measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "singbox/singbox_config_model.h"
#include "singbox/split_config.h"

namespace {

json_ptr outbound(int i) {
  json_ptr o(json_object_new_object());
  std::string tag = "member-" + std::to_string(i) + "__section";
  json_object_object_add(o.get(), "type", json_object_new_string("vless"));
  json_object_object_add(o.get(), "tag", json_object_new_string(tag.c_str()));
  json_object_object_add(o.get(), "server", json_object_new_string("node.example.net"));
  json_object_object_add(o.get(), "server_port", json_object_new_int(443));
  json_object_object_add(o.get(), "uuid", json_object_new_string("5f3c1a8e-7d2b-4c6a-9e1f-0b8d7c6a5e4f"));
  return o;
}

json_object *scan(json_object *array, const char *tag) {
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *t = nullptr;
    json_object *e = json_object_array_get_idx(array, i);
    if (json_object_object_get_ex(e, "tag", &t) && strcmp(json_object_get_string(t), tag) == 0) return e;
  }
  return nullptr;
}

struct prepared {
  json_ptr doc;
  std::vector<json_ptr> outbounds;
  std::vector<std::string> tags;
};

prepared prepare(int n) {
  prepared p{sing_box_config_init(), {}, {}};
  for (int i = 0; i < n; i++) {
    p.outbounds.push_back(outbound(i));
    p.tags.push_back("member-" + std::to_string(i) + "__section");
  }
  return p;
}

void BM_AddAndLookUpIndexed(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    prepared p = prepare(n);
    state.ResumeTiming();
    for (int i = 0; i < n; i++) {
      sing_box_cm_add_raw_outbound(p.doc.get(), std::move(p.outbounds[i]));
      if (!sing_box_cm_get_outbound(p.doc.get(), p.tags[i].c_str())) state.SkipWithError("lookup failed");
    }
    state.PauseTiming();
    p.doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddAndLookUpIndexed)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_AddAndLookUpLinearScan(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    prepared p = prepare(n);
    json_object *array = json_object_object_get(p.doc.get(), "outbounds");
    state.ResumeTiming();
    for (int i = 0; i < n; i++) {
      sing_box_cm_add_raw_outbound(p.doc.get(), std::move(p.outbounds[i]));
      if (!scan(array, p.tags[i].c_str())) state.SkipWithError("lookup failed");
    }
    state.PauseTiming();
    p.doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddAndLookUpLinearScan)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveSplitFiles(benchmark::State &state) {
  char tmpl[] = "/tmp/kx-split-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  json_ptr doc = sing_box_config_init();
  for (int i = 0; i < static_cast<int>(state.range(0)); i++) sing_box_cm_add_raw_outbound(doc.get(), outbound(i));
  json_object_object_add(doc.get(), "experimental", json_object_new_object());
  split_config_t *split = split_config_from_document(std::move(doc));
  for (auto _ : state)
    if (split_config_save(split, tmpl) != 0) state.SkipWithError("save failed");
  split_config_free(split);
  fs_remove_tree(tmpl);
}
BENCHMARK(BM_SaveSplitFiles)->Arg(3200)->Unit(benchmark::kMillisecond);

}  // namespace
