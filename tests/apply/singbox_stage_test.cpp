// The staged sing-box build on a fixture router: the split files land in the
// stage and sing-box's check passes; a refusal that no proxy explains ends
// in the fallback's failure; no record or directory builds nothing.
#include "apply/singbox_stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config/apply_build.h"
#include "config/config_loader.h"
#include "core/uci_access.h"
#include "engine/engine_test_util.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

class SingboxStage : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    install_singbox();
    log_capture_start();
    fs::copy_file(std::string(KX_SOURCE_DIR) + "/tests/fixtures/config/empty/kestrelix", tree.conf("kestrelix"),
                  fs::copy_options::overwrite_existing);
    kx_uci_free_context();
    config = config_load_from_uci();
    ASSERT_TRUE(config);
    build = apply_build(*config);
    stage = tree.root + "/tmp/kestrelix/stage";
    fs::create_directories(stage + "/sing-box.d");
    fs::create_directories(stage + "/rulesets");
  }
  void TearDown() override {
    unsetenv("KX_SINGBOX_EXIT");
    log_capture_stop();
    EngineEnv::TearDown();
  }
  int regenerate() {
    return singbox_regenerate_config_to_dir(config.get(), build, (stage + "/sing-box.d").c_str(), (stage + "/rulesets").c_str(),
                                            (stage + "/status.json").c_str());
  }
  config_record_ptr config;
  apply_build build;
  std::string stage;
};

TEST_F(SingboxStage, BuildLandsInTheStageAndPassesTheCheck) {
  ASSERT_EQ(regenerate(), 0);
  for (const char *part : {"00-log.json", "20-inbounds.json", "30-outbounds.json", "40-route.json"})
    EXPECT_TRUE(fs::exists(stage + "/sing-box.d/" + part)) << part;
  EXPECT_FALSE(logged("trying per-proxy fallback"));
}

TEST_F(SingboxStage, RefusalNoProxyExplainsFailsAfterTheFallback) {
  setenv("KX_SINGBOX_EXIT", "1", 1);  // the stand-in refuses every check
  EXPECT_EQ(regenerate(), -1);
  EXPECT_TRUE(logged("sing-box stage validation failed, trying per-proxy fallback"));
  EXPECT_TRUE(logged("sing-box per-proxy fallback found no removable invalid candidate"));
  EXPECT_FALSE(logged("Per-proxy fallback kept"));
}

TEST_F(SingboxStage, NoRecordOrNoDirectoryBuildsNothing) {
  EXPECT_EQ(singbox_stage_generate(nullptr, build, (stage + "/sing-box.d").c_str(), nullptr), 0);
  EXPECT_EQ(singbox_stage_generate(config.get(), build, "", nullptr), 0);
  EXPECT_EQ(singbox_regenerate_config_to_dir(nullptr, build, (stage + "/sing-box.d").c_str(), nullptr, nullptr), -1);
  EXPECT_TRUE(fs::is_empty(stage + "/sing-box.d"));
}

}  // namespace
