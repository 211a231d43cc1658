// A private world for configuration tests: UCI packages in a temporary
// config dir, the runtime state document in a temporary dir, the log lines
// captured: the environment puts every fixed path below the temporary tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "config/section_parser.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "tests/platform/uci_test_fixture.h"

namespace config_test {

class ConfigTest : public ::testing::Test {
 protected:
  uci_temp_tree tree;
  env_fake_scope env{tree.root}; // every fixed path below the tree
  std::string state_dir;

  void SetUp() override;
  void TearDown() override;

  // Replaces a package and drops what the thread's context had loaded.
  void package(const std::string &name, const std::string &text);
  void kestrelix(const std::string &text) { package("kestrelix", text); }
  void copy_fixture(const std::string &dir);

  static bool logged(const std::string &text);
  static int count_logged(const std::string &text);
  static void clear_log();
  static std::string all_log();
  // The config_invalid marker, or "<none>".
  static std::string marker();
};

// The strings of a JSON array ("<none>" for a missing array).
std::vector<std::string> strings(json_object *array);
inline std::vector<std::string> strings(const json_ptr &array) { return strings(array.get()); }
inline std::vector<std::string> strings(const config_list &list) { return list; }

inline std::string text(const config_text &t) { return t ? *t : "<none>"; }

// A section with only its name and connection type set.
section_record_ptr section_named(const char *name, uint32_t type = SECTION_TYPE_PROXY);
// A configuration holding the sections, each switched on.
config_record_ptr config_of(std::vector<section_record_ptr> sections);

}  // namespace config_test
