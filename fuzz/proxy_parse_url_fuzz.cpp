// Feeds arbitrary bytes to the link dispatcher (and, for the same input, to
// the mieru JSON import and the relaxed xhttp reader); every record that comes
// back is finalised, cloned and turned into its fact set. A short input is
// also read as the shape of a 32 KiB link (fuzz/shape_page.h): a query of
// many keys, a list of many items. The parse's work stays within the
// readers' bounds (fuzz/proxy_work_bounds.h).
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "proxy/relaxed_object.h"
#include "proxy/canonical_proxy.h"
#include "proxy/import_finalise.h"
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_facts.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t kShapeLink = size_t(32) << 10;

void check(const std::string &input) {
  const proxy_work_meters parse;
  ProxyConfigPtr record = proxy_parse_url_labeled(input, "fuzz");
  parse.check(input.size());
  if (record) {
    ProxyConfigPtr copy = proxy_config_clone(record.get());
    copy->states_final = false;
    proxy_config_finalize_import(copy.get());
    CanonicalProxyPtr canonical = proxy_canonical_wrap(std::move(record));
    ProxyFactSet facts;
    proxy_fact_set_build(canonical.get(), &facts);
  }
  (void)proxy_parser_last_error();
  if (!input.empty() && input[0] == '{') {
    const proxy_work_meters mieru_import;
    ProxyConfigPtr mieru = proxy_parse_mieru_json(input);
    mieru_import.check(input.size());
    const proxy_work_meters relaxed_read;
    json_ptr relaxed = xhttp_extra_lenient_parse(input);
    relaxed_read.check(input.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_check_input_and_shape(data, size, kShapeLink, check);
  return 0;
}
