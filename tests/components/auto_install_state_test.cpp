// The auto-install state document: what a save writes and what a read of it
// gives back.
#include "components/auto_install_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "json_test_util.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

std::string state_path(const uci_temp_tree &tree) { return tree.root + "/etc/kestrelix/state.json"; }

// A file below the tree, its directories made first.
void write_file(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  uci_temp_tree::write(path, text);
}

TEST(AutoInstallStateTest, AllZeroStateIsWrittenWholeOwnerOnlyWithANewline) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  ASSERT_EQ(auto_install_state_save(auto_install_state{}), 1);

  const std::string text = uci_temp_tree::read(state_path(tree));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  json_ptr doc = parse(text.c_str());
  const std::string none = R"({"managed":false,"repair_state":"none","repair_tombstone":false})";
  EXPECT_EQ(compact(doc.get()),
            R"({"version":1,"sections":{"awg10":{"seeded":false},"opera":{"seeded":false},)"
            R"("full_sections":{"seeded":false}},"components":{"awg":)" + none + R"(,"opera":)" + none +
                R"(,"zapret2":)" + none + R"(,"xray":)" + none + R"(,"trusttunnel":)" + none + R"(,"naive":)" +
                none + R"(,"marrowby_bridge":)" + none + R"(,"amnezia_premium_importer":)" + none +
                R"(,"fptn":)" + none + R"(,"openflux":)" + none + "}}");
  struct stat st {};
  ASSERT_EQ(stat(state_path(tree).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((tree.root + "/etc/kestrelix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(AutoInstallStateTest, ReadsBackWhatItWroteAndKeepsWhatADocumentLacks) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  auto_install_state state;
  state.section_seeded[1] = true;
  state.components[0] = {true, AUTO_INSTALL_REPAIR_NONE, false};
  state.components[2] = {false, AUTO_INSTALL_REPAIR_PENDING, true};
  state.components[9] = {false, AUTO_INSTALL_REPAIR_STALE, false};
  state.components[5] = {false, AUTO_INSTALL_REPAIR_NONE, false, true};
  ASSERT_EQ(auto_install_state_save(state), 1);
  json_ptr doc = parse(uci_temp_tree::read(state_path(tree)).c_str());
  auto_install_state back;
  ASSERT_EQ(auto_install_state_from_json(doc.get(), &back), 1);
  for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i) EXPECT_EQ(back.section_seeded[i], state.section_seeded[i]) << i;
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
    EXPECT_EQ(back.components[i].managed, state.components[i].managed) << i;
    EXPECT_EQ(back.components[i].repair_state, state.components[i].repair_state) << i;
    EXPECT_EQ(back.components[i].tombstone, state.components[i].tombstone) << i;
    EXPECT_EQ(back.components[i].flag_from_first_run, state.components[i].flag_from_first_run) << i;
  }

  // A legacy "1" reads as pending; members that are missing or not objects
  // leave the record as it was; a root that is not an object loads nothing.
  auto_install_state kept;
  kept.section_seeded[2] = true;
  kept.components[3].managed = true;
  json_ptr partial = parse(R"({"sections":{"awg10":{"seeded":true},"opera":[]},)"
                           R"("components":{"awg":{"repair_state":"1"},"xray":"managed"}})");
  ASSERT_EQ(auto_install_state_from_json(partial.get(), &kept), 1);
  EXPECT_TRUE(kept.section_seeded[0]);
  EXPECT_TRUE(kept.section_seeded[2]);
  EXPECT_EQ(kept.components[0].repair_state, AUTO_INSTALL_REPAIR_PENDING);
  EXPECT_TRUE(kept.components[3].managed);
  json_ptr array = parse("[]");
  EXPECT_EQ(auto_install_state_from_json(array.get(), &kept), 0);
}

}  // namespace

namespace {

class AutoInstallOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override { log_capture_start(); }
  void TearDown() override { log_capture_stop(); }
  void write_config(const std::string &text) {
    uci_temp_tree::write(tree.conf("kestrelix"), text);
    kx_uci_free_context();
  }
  uci_temp_tree tree;
  env_fake_scope env{tree.root};
};

TEST_F(AutoInstallOwnershipTest, ACorruptDocumentIsKeptAsideBeforeTheNextSaveReplacesIt) {
  // A document that does not parse, and one whose root is not an object:
  // both read as defaults, and the ownership records they may hold survive
  // in state.json.corrupt when the next change writes a fresh document.
  for (const std::string &bad : {std::string("{\"components\":{\"xray\":{\"managed\":tr"), std::string("[]")}) {
    SCOPED_TRACE(bad);
    log_capture_clear();
    write_file(state_path(tree), bad);
    EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
    EXPECT_TRUE(logged("Failed to parse auto-install state json " + state_path(tree)));
    EXPECT_EQ(uci_temp_tree::read(state_path(tree) + ".corrupt"), bad);
    ASSERT_EQ(auto_install_mark_owned(AUTO_INSTALL_COMPONENT_FPTN), 1);
    EXPECT_EQ(uci_temp_tree::read(state_path(tree) + ".corrupt"), bad);
    EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_FPTN));
    ASSERT_EQ(unlink(state_path(tree).c_str()), 0);
  }
}

TEST_F(AutoInstallOwnershipTest, EachWriterChangesItsOneEntryAndOwnershipFollowsIt) {
  // Nothing known without a document.
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
    EXPECT_FALSE(auto_install_component_managed(i));
    EXPECT_EQ(auto_install_repair_state_get(i), AUTO_INSTALL_REPAIR_NONE);
    EXPECT_FALSE(auto_install_tombstone_get(i));
  }
  EXPECT_FALSE(auto_install_section_seeded(AUTO_INSTALL_SECTION_FULL));
  EXPECT_FALSE(uci_temp_tree::exists(state_path(tree)));

  const int naive = AUTO_INSTALL_COMPONENT_NAIVE;
  ASSERT_EQ(auto_install_set_repair_pending(naive), 1);
  ASSERT_EQ(auto_install_set_tombstone(naive), 1);
  EXPECT_EQ(auto_install_repair_state_get(naive), AUTO_INSTALL_REPAIR_PENDING);
  EXPECT_TRUE(auto_install_tombstone_get(naive));
  // A pending repair counts as ownership only without a tombstone.
  auto_install_state state;
  auto_install_state_load(&state);
  EXPECT_FALSE(auto_install_component_owned(state.components[naive]));
  ASSERT_EQ(auto_install_clear_tombstone(naive), 1);
  auto_install_state_load(&state);
  EXPECT_TRUE(auto_install_component_owned(state.components[naive]));
  // Owning settles the repair; clearing ownership leaves the rest alone.
  ASSERT_EQ(auto_install_set_tombstone(naive), 1);
  ASSERT_EQ(auto_install_mark_owned(naive), 1);
  auto_install_state_load(&state);
  EXPECT_TRUE(state.components[naive].managed);
  EXPECT_EQ(state.components[naive].repair_state, AUTO_INSTALL_REPAIR_NONE);
  EXPECT_FALSE(state.components[naive].tombstone);
  ASSERT_EQ(auto_install_set_repair_stale(naive), 1);
  ASSERT_EQ(auto_install_clear_owned(naive), 1);
  auto_install_state_load(&state);
  EXPECT_FALSE(state.components[naive].managed);
  EXPECT_EQ(state.components[naive].repair_state, AUTO_INSTALL_REPAIR_STALE);
  ASSERT_EQ(auto_install_clear_repair_state(naive), 1);
  EXPECT_EQ(auto_install_repair_state_get(naive), AUTO_INSTALL_REPAIR_NONE);
  // Nothing else was touched along the way.
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
    if (i == naive) continue;
    EXPECT_FALSE(auto_install_component_owned(state.components[i])) << i;
  }
}

TEST_F(AutoInstallOwnershipTest, AnOwnershipThatCannotBeSavedLeavesTheReasonInTheStep) {
  // /etc/kestrelix is a file: no document can be written.
  write_file(tree.root + "/etc/kestrelix", "not a directory");
  auto_install_step step;
  EXPECT_EQ(auto_install_mark_owned_or_repair(&step, AUTO_INSTALL_COMPONENT_XRAY, "Xray"), -1);
  EXPECT_EQ(step.message, "Xray installed, but failed to persist Kestrelix ownership marker");
  EXPECT_TRUE(logged("Xray installed, but failed to persist Kestrelix ownership marker"));
  // An earlier reason stays the step's reason.
  step.message = "first";
  EXPECT_EQ(auto_install_mark_owned_or_repair(&step, AUTO_INSTALL_COMPONENT_XRAY, "Xray"), -1);
  EXPECT_EQ(step.message, "first");
  EXPECT_EQ(auto_install_mark_owned_or_repair(nullptr, AUTO_INSTALL_COMPONENT_XRAY, "Xray"), -1);
}

TEST_F(AutoInstallOwnershipTest, SeededFlagsFollowTheSectionsThatExist) {
  write_config("config section 'opera'\n");
  // Both wanted, only opera exists: only opera is seeded.
  auto_install_set_sections_seeded(true, true, false);
  EXPECT_FALSE(auto_install_section_seeded(AUTO_INSTALL_SECTION_AWG10));
  EXPECT_TRUE(auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA));
  EXPECT_FALSE(auto_install_section_seeded(AUTO_INSTALL_SECTION_FULL));

  // An auto-load that wanted both but produced only awg10.
  ASSERT_EQ(unlink(state_path(tree).c_str()), 0);
  write_config("config section 'awg10'\n");
  auto_install_check_sections_seeded(true, true);
  EXPECT_TRUE(auto_install_section_seeded(AUTO_INSTALL_SECTION_AWG10));
  EXPECT_FALSE(auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA));
  EXPECT_FALSE(auto_install_section_seeded(AUTO_INSTALL_SECTION_FULL));
  EXPECT_TRUE(logged("Sections auto-load markers incomplete: awg10=1/1 opera=0/1"));

  // Nothing to record: no document is written.
  ASSERT_EQ(unlink(state_path(tree).c_str()), 0);
  auto_install_set_sections_seeded(false, true, false);
  EXPECT_FALSE(uci_temp_tree::exists(state_path(tree)));
}

TEST_F(AutoInstallOwnershipTest, TheOwnershipMigrationAdoptsOnlyWhatWasHandedToTheSystem) {
  // xray and fptn were handed over; opera was installed by hand.
  const auto adoptable = [](int index) {
    return index == AUTO_INSTALL_COMPONENT_XRAY || index == AUTO_INSTALL_COMPONENT_FPTN;
  };
  EXPECT_EQ(auto_install_migrate_ownership(adoptable), 1);
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));
  EXPECT_TRUE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_FPTN));
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_OPERA));
  EXPECT_TRUE(auto_install_marker_exists(AUTO_INSTALL_MARKER_OWNERSHIP_MIGRATED));
  EXPECT_EQ(uci_temp_tree::read(tree.root + "/etc/kestrelix/.auto_component_ownership_v1"), "1\n");
  EXPECT_TRUE(logged("Auto-install ownership migration completed"));
  EXPECT_FALSE(logged("(nothing to seed)"));

  // Once only: a later run adopts nothing, even what it would have.
  ASSERT_EQ(auto_install_clear_owned(AUTO_INSTALL_COMPONENT_XRAY), 1);
  EXPECT_EQ(auto_install_migrate_ownership(adoptable), 0);
  EXPECT_FALSE(auto_install_component_managed(AUTO_INSTALL_COMPONENT_XRAY));

  // With nothing to adopt the marker is still written.
  ASSERT_EQ(unlink((tree.root + "/etc/kestrelix/.auto_component_ownership_v1").c_str()), 0);
  log_capture_clear();
  EXPECT_EQ(auto_install_migrate_ownership([](int) { return false; }), 1);
  EXPECT_TRUE(logged("Auto-install ownership migration completed (nothing to seed)"));
  EXPECT_FALSE(auto_install_marker_exists(AUTO_INSTALL_MARKER_DAEMON_INIT));
  ASSERT_EQ(auto_install_marker_write(AUTO_INSTALL_MARKER_DAEMON_INIT), 0);
  EXPECT_EQ(uci_temp_tree::read(tree.root + "/etc/kestrelix/.daemon_init"), "v1\n");
}

}  // namespace
