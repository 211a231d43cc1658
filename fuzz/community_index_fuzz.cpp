// The community lists index on arbitrary bytes, every way one reaches the
// router: as the service API's answer, as the repository's release
// description, and as the index cache file. An index taken from an answer
// is saved to its cache file and read back as it was (its lists as the
// diagnostics show them). And whatever the bytes, the index's own work
// stays within a constant per input byte (plus a few units for the
// smallest inputs):
//   - its copies and reads of texts (work_reader::community_index), 16: an
//     entry's texts are copied once from the answer and once more from its
//     cache, a value that is no string copied in its JSON form (spaced: at
//     most about three bytes of text for a byte of the answer); an asset's
//     name is read four times, and the cache file's texts once;
//   - looking assets up by name (work_reader::text_lookup), 8: each asset,
//     three bytes of the answer at least, is placed in the index of names
//     and looked up once, for a few slots each.
#include "core/environment.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_root.h"
#include "fuzz/work_bound.h"
#include "lists/community_index.h"
#include "lists/list_converter.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr uint64_t kIndexPerByte = 16;
constexpr uint64_t kLookupPerByte = 8;
constexpr uint64_t kConstant = 256;

// The run's machine: a private root for /tmp/kestrelix, and no UCI
// package, so the community mode is v2.
struct scratch {
  std::string root = fuzz_scratch_root("community-fuzz");
  env_fake_scope env{root};

  scratch() {
    if (lists_loader_ensure_dirs() != 0) abort();
  }
};

// The index's lists as the diagnostics show them.
std::string lists_shown() {
  json_ptr view = ruleset_get_community_lists();
  if (!view) abort();
  return json_object_to_json_string_ext(json_object_object_get(view.get(), "lists"), JSON_C_TO_STRING_PLAIN);
}

// An index taken from an answer comes back from its cache file as it was.
void check_cached(int count) {
  if (count <= 0) return;
  const std::string before = lists_shown();
  if (!ruleset_save_community_index_cache()) abort();
  ruleset_clear_community_index();
  if (ruleset_load_community_index_cache(true) != count || lists_shown() != before) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static scratch machine;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const work_meter index(work_reader::community_index), lookups(work_reader::text_lookup);

  check_cached(ruleset_community_index_from_api(text, false, nullptr));
  check_cached(ruleset_community_index_from_release(text, false, nullptr));
  if (!(std::ofstream(env_path(COMMUNITY_INDEX_CACHE), std::ios::binary | std::ios::trunc) << text)) abort();
  ruleset_load_community_index_cache(true);
  ruleset_clear_community_index();

  work_bound_check(index, "community_index", size, kIndexPerByte, kConstant);
  work_bound_check(lookups, "text_lookup", size, kLookupPerByte, kConstant);
  return 0;
}
