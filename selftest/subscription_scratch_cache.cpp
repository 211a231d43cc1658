// A fresh subscription cache directory for one self-test case.
#include "selftest/subscription_scratch_cache.h"

#include <stdlib.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "proxy/subscription_cache.h"
#include "selftest/proxy_importers_suites.h"

selftests_scratch_cache::selftests_scratch_cache(const char *name_template) {
  mkdir_p(env_path("/tmp").c_str(), 0700);
  std::string path = env_path(name_template);
  if (!mkdtemp(path.data())) return;
  path_ = path;
  ok_ = subscription_cache_set_dir(path_.c_str()) == 0;
}

selftests_scratch_cache::~selftests_scratch_cache() {
  subscription_cache_set_dir(nullptr);
  if (!path_.empty()) fs_remove_tree(path_.c_str());
}

int selftests_scratch_cache::files() const { return selftests_count_cache_files(path_.c_str()); }
