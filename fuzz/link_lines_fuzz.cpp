// Feeds arbitrary bytes to the link dispatcher as a list of links, one per
// line, as a subscription holds them: each line is parsed, and its text also
// cleaned as a comma list with its repeated items dropped (the alpn list's
// cleaning). A short input is also read as the shape of 32 KiB of lines
// (fuzz/shape_page.h): one line repeated, or a line of many items. The work
// for the whole list stays within the readers' bounds
// (fuzz/proxy_work_bounds.h): a reader that reads every line or item again
// for each one after it aborts at any size.
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr size_t kShapeLines = size_t(32) << 10;

void check(std::string_view lines) {
  const proxy_work_meters meters;
  for (size_t start = 0; start <= lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    ProxyConfigPtr record = proxy_parse_url_labeled(line, "fuzz");
    std::string items(line);
    proxy_list_field_clean(&items, true, true);
    start = end + 1;
  }
  meters.check(lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_check_input_and_shape(data, size, kShapeLines, check);
  return 0;
}
