// The runtime state document of a self-test run: a fresh one in a private
// folder under the scratch /tmp for as long as the object lives, so the cases
// that go through code keeping subscription tags in the runtime state never
// touch the router's own document; removed with the folder at the end.
#pragma once

#include <string>

class selftests_scratch_runtime_state {
 public:
  selftests_scratch_runtime_state();
  ~selftests_scratch_runtime_state();
  selftests_scratch_runtime_state(const selftests_scratch_runtime_state &) = delete;
  selftests_scratch_runtime_state &operator=(const selftests_scratch_runtime_state &) = delete;

  bool ok() const { return !folder_.empty(); }

 private:
  std::string folder_;
};
