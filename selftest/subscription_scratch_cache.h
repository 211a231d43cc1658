// A subscription cache directory of one self-test case: made fresh under the
// scratch /tmp, made the cache directory of the process, and removed with
// everything in it (the default directory back in place) when the case ends,
// so a self-test never touches the router's own subscription cache.
#pragma once

#include <string>

class selftests_scratch_cache {
 public:
  // `name_template` ends in "XXXXXX" (mkdtemp), e.g. "/tmp/kestrelix-x.XXXXXX".
  explicit selftests_scratch_cache(const char *name_template);
  ~selftests_scratch_cache();
  selftests_scratch_cache(const selftests_scratch_cache &) = delete;
  selftests_scratch_cache &operator=(const selftests_scratch_cache &) = delete;

  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  // The "*.cache" files in it (-1 when it cannot be read).
  int files() const;

 private:
  std::string path_;
  bool ok_ = false;
};
