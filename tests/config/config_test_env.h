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

inline std::mutex &log_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string> &log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void capture(int, const char *text) {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_lines().emplace_back(text);
}

class ConfigTest : public ::testing::Test {
 protected:
  uci_temp_tree tree;
  env_fake_scope env{tree.root}; // every fixed path below the tree
  std::string state_dir;

  void SetUp() override {
    kx_uci_free_context();
    state_dir = tree.root + "/tmp/kestrelix";
    std::filesystem::create_directories(state_dir);
    section_domain_list_refs_reset();
    log_lines().clear();
    logger_set_syslog_writer(capture);
    logger_init();
    logger_set_level(LOG_LEVEL_DEBUG);
    logger_set_sinks(LOGGER_SINK_SYSLOG);
  }
  void TearDown() override {
    kx_uci_free_context();
    logger_shutdown();
    logger_set_syslog_writer(nullptr);
  }

  // Replaces a package and drops what the thread's context had loaded.
  void package(const std::string &name, const std::string &text) {
    tree.write(tree.conf(name), text);
    kx_uci_free_context();
  }
  void kestrelix(const std::string &text) { package("kestrelix", text); }
  void copy_fixture(const std::string &dir) {
    for (const auto &entry : std::filesystem::directory_iterator(std::string(KX_SOURCE_DIR) + "/tests/fixtures/config/" + dir))
      std::filesystem::copy_file(entry.path(), tree.conf(entry.path().filename().string()),
                                 std::filesystem::copy_options::overwrite_existing);
    kx_uci_free_context();
  }

  static bool logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(log_mutex());
    for (const auto &l : log_lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  static int count_logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(log_mutex());
    int n = 0;
    for (const auto &l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  static void clear_log() {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_lines().clear();
  }
  static std::string all_log() {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::string out;
    for (const auto &l : log_lines()) out += l + "\n";
    return out;
  }
  // The config_invalid marker, or "<none>".
  static std::string marker() {
    std::string text;
    if (runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID, &text) != 1) return "<none>";
    return text;
  }
};

// The strings of a JSON array ("<none>" for a missing array).
inline std::vector<std::string> strings(json_object *array) {
  std::vector<std::string> out;
  if (!array) return {"<none>"};
  for (size_t i = 0; i < json_object_array_length(array); ++i)
    out.emplace_back(json_object_get_string(json_object_array_get_idx(array, i)));
  return out;
}
inline std::vector<std::string> strings(const json_ptr &array) { return strings(array.get()); }

inline std::string text(const config_text &t) { return t ? *t : "<none>"; }

}  // namespace config_test
