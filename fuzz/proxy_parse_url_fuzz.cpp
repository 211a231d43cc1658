// Feeds arbitrary bytes to the link dispatcher (and, for the same input, to
// the mieru JSON import and the relaxed xhttp reader); every record that comes
// back is finalised, cloned and turned into its fact set.
#include "fuzz/fuzz_target.h"
#include "proxy/relaxed_object.h"
#include "proxy/canonical_proxy.h"
#include "proxy/import_finalise.h"
#include "proxy/link_mieru.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_facts.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  ProxyConfigPtr record = proxy_parse_url_labeled(input, "fuzz");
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
    ProxyConfigPtr mieru = proxy_parse_mieru_json(input);
    json_ptr relaxed = xhttp_extra_lenient_parse(input);
    (void)relaxed;
  }
  return 0;
}
