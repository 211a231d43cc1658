// Environment variables a test changes, put back as they were (set to their
// old value, or unset) when the guard ends, however the test ends.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class env_var_guard {
 public:
  explicit env_var_guard(std::initializer_list<const char *> names) {
    for (const char *name : names) {
      const char *value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~env_var_guard() {
    for (const auto &[name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  env_var_guard(const env_var_guard &) = delete;
  env_var_guard &operator=(const env_var_guard &) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
