// Feeds arbitrary bytes to the xray JSON importer in subscription and in
// configuration mode, and to the single-outbound reader, as they stand and,
// for a short input, read as the shape of a 32 KiB document
// (fuzz/shape_page.h); the work of each stays within the readers' bounds
// (fuzz/proxy_work_bounds.h).
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "proxy/xray_importer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t kShapePage = size_t(32) << 10;

void check(const std::string &input) {
  std::vector<ProxyConfigPtr> out;
  size_t validated = 0;
  for (bool config_mode : {false, true}) {
    const proxy_work_meters meters;
    xray_parser_parse_json(input.c_str(), &out, 16, nullptr, nullptr, &validated, config_mode);
    meters.check(input.size());
  }
  const proxy_work_meters meters;
  ProxyConfigPtr one = xray_parser_parse_config_text(input.c_str(), "fuzz");
  meters.check(input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_check_input_and_shape(data, size, kShapePage, check);
  return 0;
}
