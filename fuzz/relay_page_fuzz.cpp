// Feeds arbitrary bytes to the relay page conversion and extraction as they
// stand, and a short input also read as the shape of a 32 KiB page
// (fuzz/shape_page.h). What holds on any page: the text a page converts to
// is never longer than the page (every tag, reference and dropped element
// becomes at most what it was), an extraction that succeeds reports the
// length of the text it hands back, and the work stays within the readers'
// bounds (fuzz/proxy_work_bounds.h, and a tighter one for the conversion):
// a shape that makes the conversion read a byte again per element aborts at
// any size.
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "proxy/relay_page.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kShapePage = size_t(32) << 10;
// The conversion alone, tighter than the extraction's bound: a byte read as
// text or markup and in each of its forward searches (comment, character
// data and declaration ends, raw tags, the close of each dropped element
// kind) once, a tag's attributes and name once more (most seen: 4).
constexpr uint64_t kConversionPerByte = 32;

void check(const std::string &page) {
  const work_meter conversion(work_reader::relay_page);
  RelayTextBuffer converted("the page converted to text");
  relay_html_to_text(page, converted);
  work_bound_check(conversion, "relay_page conversion", page.size(), kConversionPerByte, 1 << 16);
  if (converted.text.size() > page.size()) abort();

  const proxy_work_meters extraction;
  std::string text;
  RelayExtraction found;
  int size = relay_page_extract(page, &text, &found);
  extraction.check(page.size());
  if (size < 0) return;
  if (size_t(size) != text.size() || found.length != text.size()) abort();
  if (found.kind < RELAY_KIND_URI_LIST || found.kind > RELAY_KIND_YAML) abort();
  if (found.tier < RELAY_TIER_PLAIN || found.tier > RELAY_TIER_BODY) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_check_input_and_shape(data, size, kShapePage, check);
  return 0;
}
