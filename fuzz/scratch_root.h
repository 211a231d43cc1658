// A private folder for the files of a fuzz run.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

// A fresh folder /tmp/kx-<name>-XXXXXX; a run that cannot have one ends.
inline std::string fuzz_scratch_root(std::string_view name) {
  std::string pattern = "/tmp/kx-" + std::string(name) + "-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}
