// Runtime state transactions on a document of about 256 KiB: a change of one
// key (load, change, atomic save) and a read-only transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/runtime_state.h"

namespace {

class state_dir {
 public:
  state_dir() {
    char tmpl[] = "/tmp/kx-runtime-state-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    env_.emplace(path_); // the document below the temporary directory
    runtime_state_txn txn;
    json_object *filler = json_get_or_add_object(txn.doc(), "component_versions", true);
    for (int i = 0; json_to_text(txn.doc(), JSON_C_TO_STRING_PRETTY).size() < 256 * 1024; ++i) {
      std::string key = "component-" + std::to_string(i);
      json_object *rec = json_object_new_object();
      json_object_object_add(rec, "version", json_object_new_string("1.2.3-r4"));
      json_object_object_add(rec, "checked_at", json_object_new_int64(1700000000 + i));
      json_object_object_add(filler, key.c_str(), rec);
    }
    txn.save();
  }
  ~state_dir() {
    env_.reset();
    fs_remove_tree(path_.c_str());
  }
  size_t size() const {
    auto text = file_read_all(runtime_state_document_path().c_str());
    return text ? text->size() : 0;
  }

 private:
  std::string path_;
  std::optional<env_fake_scope> env_;
};

void BM_RuntimeStateChangeOneKey(benchmark::State &state) {
  state_dir dir;
  int pid = 1;
  for (auto _ : state) {
    if (runtime_state_set_pid("bench", pid) != 0) state.SkipWithError("transaction failed");
    pid = pid == 1 ? 2 : 1;
  }
  state.counters["doc_bytes"] = static_cast<double>(dir.size());
}
BENCHMARK(BM_RuntimeStateChangeOneKey)->Unit(benchmark::kMicrosecond);

void BM_RuntimeStateReadOneKey(benchmark::State &state) {
  state_dir dir;
  runtime_state_set_pid("bench", 7);
  for (auto _ : state) {
    int pid = 0;
    benchmark::DoNotOptimize(runtime_state_get_pid("bench", &pid));
  }
  state.counters["doc_bytes"] = static_cast<double>(dir.size());
}
BENCHMARK(BM_RuntimeStateReadOneKey)->Unit(benchmark::kMicrosecond);

}  // namespace
