// Feeds arbitrary bytes to the xray JSON importer in subscription and in
// configuration mode, and to the single-outbound reader.
#include "fuzz/fuzz_target.h"
#include "proxy/xray_importer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<ProxyConfigPtr> out;
  size_t validated = 0;
  xray_parser_parse_json(input.c_str(), &out, 16, nullptr, nullptr, &validated, false);
  xray_parser_parse_json(input.c_str(), &out, 16, nullptr, nullptr, &validated, true);
  ProxyConfigPtr one = xray_parser_parse_config_text(input.c_str(), "fuzz");
  return 0;
}
