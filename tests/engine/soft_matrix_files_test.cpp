// The soft matrix files: which path counts, recompiling only when a file
// changed, and the editor's reads with their revisions.
#include "engine/soft_matrix_files.h"

#include "engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using engine_test::EngineEnv;

const std::string kRouting =
    R"({"schema":1,"routing_rules":[{"match":{"all":[{"fact":"proxy.protocol","eq":"vmess"}]},"route":"xray"}]})";

class SoftMatrixFiles : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    proxy_soft_matrix_drop_cache();
    std::filesystem::create_directories(tree.root + "/etc/kestrelix");
  }
  void TearDown() override {
    unsetenv("KESTRELIX_SOFT_ROUTING_MATRIX_PATH");
    proxy_soft_matrix_clear_overrides();
    proxy_soft_matrix_drop_cache();
    EngineEnv::TearDown();
  }
  std::string routing_file() const { return tree.root + "/etc/kestrelix/soft_routing_matrix.json"; }
};

TEST_F(SoftMatrixFiles, EnvironmentPathWinsOverTheSwitch) {
  write_uci("config settings 'settings'\n\toption soft_routing_matrix_enabled '0'\n");
  uci_temp_tree::write(routing_file(), kRouting);
  EXPECT_EQ(proxy_soft_matrix_snapshot(), nullptr) << "the switch is off";
  const std::string elsewhere = tree.root + "/elsewhere.json";
  uci_temp_tree::write(elsewhere, kRouting);
  setenv("KESTRELIX_SOFT_ROUTING_MATRIX_PATH", elsewhere.c_str(), 1);
  auto m = proxy_soft_matrix_snapshot();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->active);
  EXPECT_EQ(m->routing_rules.size(), 1u);
}

TEST_F(SoftMatrixFiles, CompilesOnceAndFollowsTheFile) {
  write_uci("config settings 'settings'\n\toption soft_routing_matrix_enabled '1'\n");
  uci_temp_tree::write(routing_file(), kRouting);
  const uint64_t before = proxy_soft_matrix_compile_count();
  auto first = proxy_soft_matrix_snapshot();
  auto second = proxy_soft_matrix_snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(proxy_soft_matrix_compile_count(), before + 1);
  // A rewrite within the same second still counts as a change.
  uci_temp_tree::write(routing_file(), R"({"schema":1,"routing_rules":[]})");
  auto third = proxy_soft_matrix_snapshot();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->routing_rules.empty());
  EXPECT_EQ(first->routing_rules.size(), 1u) << "a pinned snapshot stays as it was";
  std::filesystem::remove(routing_file());
  EXPECT_EQ(proxy_soft_matrix_snapshot(), nullptr);
}

TEST_F(SoftMatrixFiles, EditorReadsAndRevisions) {
  const SoftMatrixDescriptor &d = *soft_matrix_descriptor("routing");
  EXPECT_EQ(soft_matrix_descriptor("Routing"), nullptr);
  std::string content, revision;
  size_t length = 0;
  bool enabled = true;
  SoftMatrixIssue issue;
  EXPECT_EQ(soft_matrix_read_document(d, &content, &length, &revision, &issue, &enabled), SOFT_MATRIX_READ_ABSENT);
  EXPECT_EQ(revision, "absent");
  EXPECT_FALSE(enabled);

  uci_temp_tree::write(routing_file(), kRouting);
  EXPECT_EQ(soft_matrix_read_document(d, &content, &length, &revision, &issue, &enabled), SOFT_MATRIX_READ_OK);
  EXPECT_EQ(content, kRouting);
  EXPECT_EQ(revision, soft_matrix_revision(kRouting.data(), kRouting.size()));
  EXPECT_EQ(revision.size(), 16 + 1 + std::to_string(kRouting.size()).size());
  std::string current;
  EXPECT_EQ(soft_matrix_current_revision(d, &current), 0);
  EXPECT_EQ(current, "disabled");

  uci_temp_tree::write(routing_file(), std::string(SOFT_MATRIX_MAX_BYTES + 1, ' '));
  EXPECT_EQ(soft_matrix_read_document(d, &content, &length, &revision, &issue, &enabled), SOFT_MATRIX_READ_TOO_LARGE);
  EXPECT_EQ(revision.rfind("oversized-", 0), 0u);
  EXPECT_STREQ(issue.code, "document_too_large");

  uci_temp_tree::write(routing_file(), std::string("{\"a\":\"\xff\"}"));
  EXPECT_EQ(soft_matrix_read_document(d, &content, &length, &revision, &issue, &enabled),
            SOFT_MATRIX_READ_INVALID_TEXT);
  EXPECT_STREQ(issue.message, "Matrix file contains invalid UTF-8 at byte 6");
}

SoftMatrixPathOverride path_override(const std::string &path) {
  SoftMatrixPathOverride o;
  o.mode = SOFT_MATRIX_OVERRIDE_PATH;
  o.path = path;
  return o;
}

SoftMatrixPathOverride mode_override(uint32_t mode) {
  SoftMatrixPathOverride o;
  o.mode = mode;
  return o;
}

TEST_F(SoftMatrixFiles, OverridesReplaceTheConfiguredPathsUntilCleared) {
  write_uci("config settings 'settings'\n\toption soft_routing_matrix_enabled '1'\n");
  uci_temp_tree::write(routing_file(), kRouting);
  const std::string decision = tree.root + "/decision.json";
  uci_temp_tree::write(decision, R"({"schema":1,"decision_rules":[]})");
  ASSERT_NE(proxy_soft_matrix_snapshot(), nullptr);

  // Off wins over an enabled, existing configured matrix.
  ASSERT_EQ(proxy_soft_matrix_set_overrides(mode_override(SOFT_MATRIX_OVERRIDE_OFF),
                                            mode_override(SOFT_MATRIX_OVERRIDE_OFF)),
            1);
  EXPECT_EQ(proxy_soft_matrix_snapshot(), nullptr);

  // A path is read instead of the configured one, for each kind on its own.
  ASSERT_EQ(proxy_soft_matrix_set_overrides(mode_override(SOFT_MATRIX_OVERRIDE_OFF), path_override(decision)), 1);
  auto m = proxy_soft_matrix_snapshot();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->routing_file_present);
  EXPECT_TRUE(m->decision_file_present);

  // Mode 0 follows the configuration again.
  ASSERT_EQ(proxy_soft_matrix_set_overrides(mode_override(SOFT_MATRIX_OVERRIDE_NONE),
                                            mode_override(SOFT_MATRIX_OVERRIDE_OFF)),
            1);
  m = proxy_soft_matrix_snapshot();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->routing_file_present);
  EXPECT_FALSE(m->decision_file_present);

  ASSERT_EQ(proxy_soft_matrix_set_overrides(path_override(decision), path_override(decision)), 1);
  proxy_soft_matrix_clear_overrides();
  m = proxy_soft_matrix_snapshot();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->routing_file_present) << "cleared overrides read the configured matrices";
  EXPECT_FALSE(m->decision_file_present);
}

TEST_F(SoftMatrixFiles, RefusedOverridesChangeNothing) {
  const std::string decision = tree.root + "/decision.json";
  uci_temp_tree::write(decision, R"({"schema":1,"decision_rules":[]})");
  ASSERT_EQ(proxy_soft_matrix_set_overrides(mode_override(SOFT_MATRIX_OVERRIDE_OFF), path_override(decision)), 1);
  const struct {
    const char *name;
    SoftMatrixPathOverride value;
  } refused[] = {
      {"empty path", path_override("")},
      {"path one byte too long", path_override("/" + std::string(SOFT_MATRIX_OVERRIDE_PATH_MAX, 'a'))},
      {"unknown mode", mode_override(3)},
  };
  for (const auto &row : refused) {
    EXPECT_EQ(proxy_soft_matrix_set_overrides(mode_override(SOFT_MATRIX_OVERRIDE_OFF), row.value), 0) << row.name;
    auto m = proxy_soft_matrix_snapshot();
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_TRUE(m->decision_file_present) << row.name << ": the earlier override stays";
  }
  const std::string longest = "/" + std::string(SOFT_MATRIX_OVERRIDE_PATH_MAX - 1, 'a');
  EXPECT_EQ(proxy_soft_matrix_set_overrides(path_override(longest), mode_override(SOFT_MATRIX_OVERRIDE_OFF)), 1);
}

}  // namespace
