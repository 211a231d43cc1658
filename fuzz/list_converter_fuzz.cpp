// The list converters on arbitrary bytes, every way a downloaded or local
// list reaches them: its format sniffed; converted as a domain, a range and
// a mixed text list; published as a JSON list (a rule set, or a grouped
// document); and read back from a grouped list file with its IPv4 entries
// reduced to /24 networks. Every rule set a converter publishes is one whole
// JSON document. And whatever the bytes, each reader's work stays within a
// constant per input byte (plus a few units for the smallest inputs):
//   - the converters' own reads (work_reader::list_converter), 48: the
//     three text converters walk the lines four times and read a line about
//     26 times over (seven as the mixed list classifies it, twice a walk),
//     a short line costing up to 9 more; the sniffing reads its window four
//     times and the blanks before the text once, and the JSON paths read a
//     string a few times more;
//   - the pull reader (work_reader::json_pull), 4 for each of the five
//     reads of the JSON paths (a rule set's look and copy, or a grouped
//     document's look and two walks, and the list file's count and read);
//   - the /24 reduction (work_reader::aggregate24), 4: an entry and its few
//     probes, an entry being four bytes of the file at least;
//   - the ASCII form of names (work_reader::idna), 2 * 64: a label that fits
//     its encoding takes a pass over its letters per distinct letter past
//     ASCII, 59 at most, two bytes each at least; a name is converted twice
//     at most, as a line by two text converters (a host name, whose labels
//     are shorter still) or as a string of a rule set, looked at and copied.
#include "core/environment.h"
#include "core/json_pull.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_root.h"
#include "fuzz/work_bound.h"
#include "lists/list_converter.h"
#include "lists/ruleset_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr uint64_t kConverterPerByte = 48;
constexpr uint64_t kPullPerByte = 5 * 4;
constexpr uint64_t kAggregatePerByte = 4;
constexpr uint64_t kIdnaPerByte = 2 * 64;
constexpr uint64_t kConstant = 64;

// The files of the run, below a private root the environment seam puts
// /tmp/kestrelix under.
struct scratch {
  std::string root = fuzz_scratch_root("list-fuzz");
  env_fake_scope env{root};
  std::string list = root + "/list.json";
  std::string domains, ranges, mixed, json;

  scratch() {
    if (lists_loader_ensure_dirs() != 0) abort();
    const std::string dir = lists_rulesets_dir();
    domains = dir + "/domains.json";
    ranges = dir + "/ranges.json";
    mixed = dir + "/mixed.json";
    json = dir + "/json.json";
  }
};

scratch &files() {
  static scratch s;
  return s;
}

// A converter's answer: a rule set it published must read as one whole
// JSON document, and be gone before the next input.
void check_published(int rc, const std::string &path) {
  if (rc != 0) return;
  json_pull_reader in(path.c_str());
  for (json_token t = in.next(); t != json_token::end; t = in.next())
    if (t == json_token::error) abort();
  unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  scratch &f = files();
  const std::string text(reinterpret_cast<const char *>(data), size);
  const work_meter converter(work_reader::list_converter), pull(work_reader::json_pull),
      aggregate(work_reader::aggregate24), idna(work_reader::idna);

  lists_converter_detect_format(text.data(), text.size());
  const int published[] = {
      lists_converter_domains_to_ruleset(text.c_str(), f.domains.c_str()),
      lists_converter_cidrs_to_ruleset(text.c_str(), f.ranges.c_str()),
      lists_converter_mixed_to_ruleset(text.c_str(), f.mixed.c_str()),
      lists_normalize_json_list(f.json.c_str(), text.data(), text.size(), nullptr, nullptr),
  };
  if (!(std::ofstream(f.list, std::ios::binary | std::ios::trunc) << text)) abort();
  lists_converter_extract_json_list(f.list.c_str(), nullptr, true, [](std::string_view) {});

  work_bound_check(converter, "list_converter", size, kConverterPerByte, kConstant);
  work_bound_check(pull, "json_pull", size, kPullPerByte, kConstant);
  work_bound_check(aggregate, "aggregate24", size, kAggregatePerByte, kConstant);
  work_bound_check(idna, "idna", size, kIdnaPerByte, kConstant);
  const std::string *targets[] = {&f.domains, &f.ranges, &f.mixed, &f.json};
  for (size_t i = 0; i < std::size(targets); ++i) check_published(published[i], *targets[i]);
  return 0;
}
