// The auto-install state document: what a save writes and what a read of it
// gives back.
#include "components/auto_install_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/environment.h"
#include "json_test_util.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

std::string state_path(const uci_temp_tree &tree) { return tree.root + "/etc/kestrelix/state.json"; }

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
  state.components[0] = {true, 0, false};
  state.components[2] = {false, 1, true};
  state.components[9] = {false, 2, false};
  ASSERT_EQ(auto_install_state_save(state), 1);
  json_ptr doc = parse(uci_temp_tree::read(state_path(tree)).c_str());
  auto_install_state back;
  ASSERT_EQ(auto_install_state_from_json(doc.get(), &back), 1);
  for (int i = 0; i < AUTO_INSTALL_SECTION_COUNT; ++i) EXPECT_EQ(back.section_seeded[i], state.section_seeded[i]) << i;
  for (int i = 0; i < AUTO_INSTALL_COMPONENT_COUNT; ++i) {
    EXPECT_EQ(back.components[i].managed, state.components[i].managed) << i;
    EXPECT_EQ(back.components[i].repair, state.components[i].repair) << i;
    EXPECT_EQ(back.components[i].stale, state.components[i].stale) << i;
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
  EXPECT_EQ(kept.components[0].repair, 1);
  EXPECT_TRUE(kept.components[3].managed);
  json_ptr array = parse("[]");
  EXPECT_EQ(auto_install_state_from_json(array.get(), &kept), 0);
}

}  // namespace
