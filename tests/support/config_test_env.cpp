// A private world for configuration tests (see tests/config/config_test_env.h).
#include "tests/config/config_test_env.h"

#include "log_capture.h"

namespace config_test {

void ConfigTest::SetUp() {
  kx_uci_free_context();
  state_dir = tree.root + "/tmp/kestrelix";
  std::filesystem::create_directories(state_dir);
  section_domain_list_refs_reset();
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
  logger_set_sinks(LOGGER_SINK_SYSLOG);
}
void ConfigTest::TearDown() {
  kx_uci_free_context();
  logger_shutdown();
  log_capture_stop();
}

void ConfigTest::package(const std::string &name, const std::string &text) {
  tree.write(tree.conf(name), text);
  kx_uci_free_context();
}
void ConfigTest::copy_fixture(const std::string &dir) {
  for (const auto &entry : std::filesystem::directory_iterator(std::string(KX_SOURCE_DIR) + "/tests/fixtures/config/" + dir))
    std::filesystem::copy_file(entry.path(), tree.conf(entry.path().filename().string()),
                               std::filesystem::copy_options::overwrite_existing);
  kx_uci_free_context();
}

bool ConfigTest::logged(const std::string &text) { return ::logged(text); }
int ConfigTest::count_logged(const std::string &text) { return logged_count(text); }
void ConfigTest::clear_log() { log_capture_clear(); }
std::string ConfigTest::all_log() {
  std::string out;
  for (const auto &l : logged_lines()) out += l + "\n";
  return out;
}
std::string ConfigTest::marker() {
  std::string text;
  if (runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID, &text) != 1) return "<none>";
  return text;
}

std::vector<std::string> strings(json_object *array) {
  std::vector<std::string> out;
  if (!array) return {"<none>"};
  for (size_t i = 0; i < json_object_array_length(array); ++i)
    out.emplace_back(json_object_get_string(json_object_array_get_idx(array, i)));
  return out;
}

section_record_ptr section_named(const char *name, uint32_t type) {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->connection_type = type;
  return s;
}

config_record_ptr config_of(std::vector<section_record_ptr> sections) {
  config_record_ptr c(new config_record());
  for (auto &s : sections) {
    s->enabled = true;
    c->sections.push_back(std::move(s));
  }
  return c;
}

}  // namespace config_test
