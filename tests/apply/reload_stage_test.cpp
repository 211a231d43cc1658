// The reload stage: private build directories, kept with a diagnostics record
// after a failure and swept by the next good start.
#include "apply/reload_stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/environment.h"
#include "config/status_cache.h"
#include "core/runtime_state.h"
#include "lists/list_registries.h"
#include "json_test_util.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

class ReloadStage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-reload-stage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "tmp/kestrelix");
    env_.emplace(root_.string());
    runtime_state_reset_paths();
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    env_.reset();
    runtime_state_reset_paths();
    fs::remove_all(root_);
  }
  std::string base() const { return (root_ / "tmp/kestrelix").string(); }
  int stage_dirs() const {
    int n = 0;
    for (const auto &e : fs::directory_iterator(base()))
      if (e.path().filename().string().rfind("reload-stage.", 0) == 0) ++n;
    return n;
  }
  // diagnostics.failed_reload_stage of the runtime state, or "" when absent.
  std::string failed_record() {
    runtime_state_txn txn;
    json_object *diag = nullptr, *rec = nullptr;
    if (!txn.ok() || !json_object_object_get_ex(txn.doc(), "diagnostics", &diag) ||
        !json_object_object_get_ex(diag, "failed_reload_stage", &rec))
      return "";
    json_object *path = nullptr, *reason = nullptr;
    json_object_object_get_ex(rec, "path", &path);
    json_object_object_get_ex(rec, "reason", &reason);
    return std::string(json_object_get_string(path)) + "|" + json_object_get_string(reason);
  }
  bool diagnostics_present() {
    runtime_state_txn txn;
    return txn.ok() && json_object_object_get_ex(txn.doc(), "diagnostics", nullptr);
  }

  fs::path root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(ReloadStage, PrivateDirectoriesAndCleanRelease) {
  reload_stage stage;
  ASSERT_EQ(reload_stage_create(stage), 0);
  EXPECT_EQ(reload_stage_live_count(), 1);
  EXPECT_EQ(stage.root.rfind(base() + "/reload-stage.", 0), 0u);
  for (const std::string &dir : {stage.root, stage.singbox_dir, stage.rulesets_dir, stage.xray_dir,
                                 stage.trusttunnel_dir, stage.naive_dir}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;  // builders stage credentials here
  }
  EXPECT_EQ(stage.naive_config, stage.naive_dir + "/config.json");
  EXPECT_EQ(stage.status, stage.root + "/status.json");

  const std::string root = stage.root;
  reload_stage_cleanup(stage);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(stage.root.empty());
  EXPECT_EQ(reload_stage_live_count(), 0);
}

TEST_F(ReloadStage, FailedStageIsKeptUntilAGoodStartSweepsIt) {
  reload_stage failed;
  ASSERT_EQ(reload_stage_create(failed), 0);
  const std::string kept = failed.root;
  // A link inside the failed stage must not take the sweep outside it.
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/keep") << "x";
  fs::create_directory_symlink(root_ / "outside", fs::path(kept) / "link");
  reload_report_set_failure(failed, "wait_for_process_and_port(startup) failed");
  reload_stage_cleanup(failed);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(failed_record(), kept + "|wait_for_process_and_port(startup) failed");
  EXPECT_TRUE(logged("[config_reload] Preserving failed reload stage for diagnostics: " + kept +
                     " (wait_for_process_and_port(startup) failed)"));

  // A good start publishes its status and sweeps the failed stage.
  reload_stage good;
  ASSERT_EQ(reload_stage_create(good), 0);
  std::ofstream(good.status) << "{\"sections\":[]}";
  EXPECT_EQ(reload_stage_publish_status(good), 1);
  reload_stage_cleanup(good);
  EXPECT_EQ(stage_dirs(), 0);
  EXPECT_FALSE(diagnostics_present());
  EXPECT_TRUE(fs::exists(root_ / "outside/keep"));
  struct stat st {};
  ASSERT_EQ(stat(status_live_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReloadStage, SweepWaitsForTheLastLiveStage) {
  reload_stage stale, outer, inner;
  ASSERT_EQ(reload_stage_create(stale), 0);
  reload_report_set_failure(stale, nullptr);
  reload_stage_cleanup(stale);
  EXPECT_EQ(failed_record().substr(failed_record().find('|')), "|reload stage failed");

  ASSERT_EQ(reload_stage_create(outer), 0);
  ASSERT_EQ(reload_stage_create(inner), 0);
  reload_stage_publish_status(inner);
  reload_stage_cleanup(inner);  // outer still live: no sweep yet
  EXPECT_EQ(stage_dirs(), 2);
  EXPECT_FALSE(failed_record().empty());
  reload_stage_cleanup(outer);  // last one: the pending sweep runs
  EXPECT_EQ(stage_dirs(), 0);
  EXPECT_TRUE(failed_record().empty());
}

TEST_F(ReloadStage, PublishWithoutStatusRemovesTheLiveDocument) {
  std::ofstream(status_live_path()) << "{}";
  reload_stage none;
  status_publish_from_stage(none);
  EXPECT_FALSE(fs::exists(status_live_path()));
  EXPECT_EQ(reload_stage_publish_status(none), 0);
  reload_stage_cleanup(none);  // a zeroed record changes nothing
  EXPECT_EQ(reload_stage_live_count(), 0);
}

// The status document is saved while the engine's configuration is built;
// the nft sets and the dnsmasq files, which can find a list unavailable
// too, come after. What they note joins the document published, each list
// once, and the health worker's accounting counts it from there.
TEST_F(ReloadStage, ListsNotedAfterTheStatusSaveArePublished) {
  reload_stage stage;
  ASSERT_EQ(reload_stage_create(stage), 0);
  lists_loader_reset_section_stats();
  status_cache_set_path(stage.status.c_str());
  status_cache_reset();
  lists_loader_note_missing_list("main", "remote-ip-main-a");
  status_cache_set_list_counts("main", lists_loader_missing_lists("main"), 2);
  status_cache_save();
  status_cache_set_path(nullptr);
  lists_loader_reset_section_stats();  // what the save's hook does in the daemon

  lists_loader_note_missing_list("main", "remote-ip-main-a");
  lists_loader_note_missing_list("main", "remote-ip-main-b");
  lists_loader_note_missing_list("main", "remote-ip-main-b");
  lists_loader_note_missing_list("other", "messengers");
  EXPECT_EQ(reload_stage_publish_status(stage), 1);
  json_ptr live = parse(slurp(status_live_path()).c_str());
  ASSERT_TRUE(live);
  EXPECT_EQ(compact(status_doc_section(live.get(), "main")),
            R"({"total_lists":2,"missing_lists":["remote-ip-main-a","remote-ip-main-b"]})");
  EXPECT_EQ(compact(status_doc_section(live.get(), "other")), R"({"missing_lists":["messengers"]})");
  lists_missing_hash hash;
  lists_missing_hash_add_status(&hash, live.get());
  EXPECT_EQ(hash.count, 3u);
  EXPECT_EQ(lists_loader_missing_lists("main"), nullptr);  // handed over, not published twice
  reload_stage_cleanup(stage);
}

}  // namespace
