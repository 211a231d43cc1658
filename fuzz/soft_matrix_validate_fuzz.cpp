// Feeds arbitrary bytes to the editor's strict validation of soft matrix
// documents (both kinds), and any JSON object among them to the lenient
// loader the daemon uses for its files.
#include "engine/soft_matrix.h"
#include "fuzz/fuzz_target.h"
#include "platform/json_ptr.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  SoftMatrixIssue issue;
  proxy_soft_matrix_validate_text(text, size, SOFT_MATRIX_ROUTING, &issue);
  proxy_soft_matrix_validate_text(text, size, SOFT_MATRIX_DECISION, &issue);
  std::string copy(text, size);
  json_ptr doc(json_tokener_parse(copy.c_str()));
  if (doc && json_object_is_type(doc.get(), json_type_object)) {
    SoftMatrixRules rules;
    proxy_soft_matrix_parse(doc.get(), "routing_rules", SOFT_MATRIX_ROUTING, false, "soft routing matrix", &rules);
    proxy_soft_matrix_parse(doc.get(), "decision_rules", SOFT_MATRIX_DECISION, false, "soft decision matrix", &rules);
  }
  return 0;
}
