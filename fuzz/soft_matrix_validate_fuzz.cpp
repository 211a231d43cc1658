// Feeds arbitrary bytes to the editor's strict validation of soft matrix
// documents (both kinds), and any JSON object among them to the lenient
// loader the daemon uses for its files. Whatever the bytes, the work
// counted (work_reader::soft_matrix: keys, rules, conditions, values and
// subjects examined, and for each subject the requirements it is checked
// against) stays within kPerByte per input byte (long runs: 2.9 at most):
// a subject, a few bytes at the least, is checked against each requirement
// once, and what a rule's match says of a requirement (its condition's
// values looked at) is worked out once per rule. Working it out again for
// each subject counts the values once per subject and runs past the bound
// on a rule of about a thousand values and subjects.
#include "engine/soft_matrix.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "platform/json_ptr.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr uint64_t kPerByte = 16;
constexpr uint64_t kConstant = 1 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const work_meter work(work_reader::soft_matrix);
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
  work_bound_check(work, "soft_matrix", size, kPerByte, kConstant);
  return 0;
}
