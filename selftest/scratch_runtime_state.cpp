#include "selftest/scratch_runtime_state.h"

#include <stdlib.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/runtime_state.h"

selftests_scratch_runtime_state::selftests_scratch_runtime_state() {
  mkdir_p(env_path("/tmp").c_str(), 0700);
  std::string folder = env_path("/tmp/kestrelix-selftest-state.XXXXXX");
  if (!mkdtemp(folder.data())) return;
  folder_ = folder;
  runtime_state_redirect(folder_ + "/runtime_state.json");
}

selftests_scratch_runtime_state::~selftests_scratch_runtime_state() {
  if (folder_.empty()) return;
  runtime_state_reset_paths();
  fs_remove_tree(folder_.c_str());
}
