// Feeds arbitrary bytes to the Clash YAML importer, with a filter that drops
// every other record.
#include "fuzz/fuzz_target.h"
#include "proxy/clash_importer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<ProxyConfigPtr> out;
  size_t validated = 0;
  int turn = 0;
  clash_parser_parse_yaml(input.c_str(), &out, 16, [](ProxyConfig *, void *ctx) { return (*static_cast<int *>(ctx))++ & 1; },
                          &turn, &validated);
  clash_parser_parse_yaml_all(input.c_str(), &out, 3);
  return 0;
}
