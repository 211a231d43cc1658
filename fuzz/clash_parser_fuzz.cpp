// Feeds arbitrary bytes to the Clash YAML importer, with a filter that drops
// every other record, as they stand and, for a short input, read as the
// shape of a 32 KiB document (fuzz/shape_page.h); the work stays within the
// readers' bounds (fuzz/proxy_work_bounds.h).
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "proxy/clash_importer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t kShapePage = size_t(32) << 10;

void check(const std::string &input) {
  std::vector<ProxyConfigPtr> out;
  size_t validated = 0;
  int turn = 0;
  const proxy_work_meters filtered;
  clash_parser_parse_yaml(input.c_str(), &out, 16, [](ProxyConfig *, void *ctx) { return (*static_cast<int *>(ctx))++ & 1; },
                          &turn, &validated);
  filtered.check(input.size());
  const proxy_work_meters all;
  clash_parser_parse_yaml_all(input.c_str(), &out, 3);
  all.check(input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_check_input_and_shape(data, size, kShapePage, check);
  return 0;
}
