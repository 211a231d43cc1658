// Restart or SIGHUP: the fingerprints of the split files sing-box does not
// re-read on SIGHUP, the published process settings and the DNS runtime.
#include "apply/singbox_part_fingerprints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "log_capture.h"
#include "unprivileged_files.h"

namespace fs = std::filesystem;

namespace {

using files = std::vector<std::pair<std::string, std::string>>;  // in creation order

// A part by this text is made a directory: it opens, and its first read fails.
constexpr const char kUnreadable[] = "<unreadable>";

const files kBase = {{"00-log.json", R"({"log":{}})"},
                     {"01-experimental.json", R"({"experimental":{"clash_api":{}}})"},
                     {"20-inbounds.json", R"({"inbounds":[{"type":"tproxy","tag":"tproxy-in"}]})"},
                     {"40-route.json", R"({"route":{"final":"a"}})"},
                     {"50-custom-a.json", R"({"outbounds":[]})"},
                     {"50-custom-b.json", R"({"route":{}})"}};

files with(files base, const std::string &name, const std::string &text) {
  for (auto &f : base)
    if (f.first == name) return f.second = text, base;
  base.emplace_back(name, text);
  return base;
}

files without(files base, const std::string &name) {
  std::erase_if(base, [&](const auto &f) { return f.first == name; });
  return base;
}

struct tree {
  std::string path;
  explicit tree(const files &content) {
    char tmpl[] = "/tmp/kx-parts-XXXXXX";
    path = mkdtemp(tmpl);
    for (const auto &[name, text] : content) {
      if (text == kUnreadable) fs::create_directory(path + "/" + name);
      else std::ofstream(path + "/" + name) << text;
    }
  }
  ~tree() { fs::remove_all(path); }
};

TEST(SingboxPartFingerprints, RestartOnlyWhenAPartSingboxDoesNotReread) {
  files reversed(kBase.rbegin(), kBase.rend());
  struct change_case {
    const char *name;
    files staged;
    int restart;
  };
  const std::vector<change_case> cases = {
      {"same files", kBase, 0},
      {"same files written in another order", reversed, 0},
      {"route only", with(kBase, "40-route.json", R"({"route":{"final":"b"}})"), 0},
      {"log only", with(kBase, "00-log.json", R"({"log":{"level":"debug"}})"), 0},
      {"inbounds", with(kBase, "20-inbounds.json", R"({"inbounds":[]})"), 1},
      {"experimental", with(kBase, "01-experimental.json", R"({"experimental":{}})"), 1},
      {"ntp added", with(kBase, "02-ntp.json", R"({"ntp":{"enabled":true}})"), 1},
      {"custom fragment added", with(kBase, "50-custom-c.json", "{}"), 1},
      {"custom fragment edited", with(kBase, "50-custom-b.json", R"({"route":{"rules":[]}})"), 1},
      {"custom fragment removed", without(kBase, "50-custom-a.json"), 1},
      {"not a fragment name", with(kBase, "51-custom.json", "{}"), 0},
      // Its 0 must not pass for the same content, nor for a part missing on
      // the live side.
      {"inbounds cannot be read", with(kBase, "20-inbounds.json", kUnreadable), 1},
      {"ntp cannot be read, none live", with(kBase, "02-ntp.json", kUnreadable), 1},
  };
  tree live(kBase);
  const singbox_part_crcs live_crcs = singbox_part_crcs_take(live.path.c_str());
  config_record config;
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.name);
    tree staged(c.staged);
    EXPECT_EQ(config_reload_compare_parts(&config, staged.path.c_str(), live_crcs, {}, 0), c.restart);
  }
  // The same on the live side: what runs is not known.
  tree unreadable_live(with(kBase, "02-ntp.json", kUnreadable));
  tree staged(kBase);
  EXPECT_EQ(config_reload_compare_parts(&config, staged.path.c_str(),
                                        singbox_part_crcs_take(unreadable_live.path.c_str()), {}, 0),
            1);
}

TEST(SingboxPartFingerprints, AReadErrorIsLoggedAndGivesNoChecksum) {
  log_capture_start();
  tree dir(with(kBase, "02-ntp.json", kUnreadable));
  const std::string part = dir.path + "/02-ntp.json";
  bool unreadable = false;
  EXPECT_EQ(split_config_part_crc(part.c_str(), &unreadable), 0u);
  EXPECT_TRUE(unreadable);
  EXPECT_TRUE(logged("[config_reload] Engine reload: cannot read split-config part " + part + ": Is a directory"));
  EXPECT_NE(split_config_part_crc((dir.path + "/20-inbounds.json").c_str(), &unreadable), 0u);
  EXPECT_FALSE(unreadable);
  log_capture_stop();
}

// A user's fragment that cannot be read gives no checksum either: the
// reload restarts, even when the live one could not be read as well (two
// zeros would otherwise pass for the same fragment).
TEST(SingboxPartFingerprints, AFragmentThatCannotBeReadRestarts) {
  if (!unprivileged_files_scope::available()) GTEST_SKIP() << "needs root to give up";
  log_capture_start();
  tree live(kBase), staged(kBase);
  for (const tree *t : {&live, &staged}) {
    fs::permissions(t->path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t->path + "/50-custom-b.json", fs::perms::none);
  }
  config_record config;
  singbox_part_crcs live_crcs;
  int restart = 0;
  {
    unprivileged_files_scope reader;
    live_crcs = singbox_part_crcs_take(live.path.c_str());
    restart = config_reload_compare_parts(&config, staged.path.c_str(), live_crcs, {}, 0);
  }
  EXPECT_TRUE(live_crcs.unreadable);
  EXPECT_EQ(live_crcs.experimental, singbox_part_crcs_take(live.path.c_str()).experimental);  // the rest was read
  EXPECT_EQ(restart, 1);
  EXPECT_TRUE(logged("Cannot read " + staged.path + "/50-custom-b.json for its checksum: Permission denied"));
  log_capture_stop();
}

TEST(SingboxPartFingerprints, MissingPartsCompareEqualAndNoRecordOrDirectoryRestarts) {
  tree a(without(kBase, "20-inbounds.json")), b(without(kBase, "20-inbounds.json"));
  config_record config;
  EXPECT_EQ(config_reload_compare_parts(&config, b.path.c_str(), singbox_part_crcs_take(a.path.c_str()), {}, 0), 0);
  EXPECT_EQ(split_config_part_crc((a.path + "/20-inbounds.json").c_str()), 0u);
  EXPECT_EQ(split_config_part_crc(""), 0u);
  EXPECT_EQ(config_reload_compare_parts(nullptr, b.path.c_str(), {}, {}, 0), 1);
  EXPECT_EQ(config_reload_compare_parts(&config, "", {}, {}, 0), 1);
}

TEST(SingboxPartFingerprints, ProcessSettingsAndDnsRuntimeForceARestart) {
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
  tree dir(kBase);
  const singbox_part_crcs crcs = singbox_part_crcs_take(dir.path.c_str());
  config_record config;
  config.log_level = std::string("warn");
  const singbox_runtime_globals applied = singbox_runtime_globals_of(config);

  struct globals_case {
    const char *name;
    void (*change)(config_record &);
    bool published;
    int restart;
  };
  const std::vector<globals_case> cases = {
      {"unchanged", [](config_record &) {}, true, 0},
      {"memory limit", [](config_record &c) { c.memory_max = 1 << 20; }, true, 1},
      {"GOMEMLIMIT", [](config_record &c) { c.gomemlimit = 1 << 20; }, true, 1},
      {"QUIC GSO", [](config_record &c) { c.disable_quic_gso = true; }, true, 1},
      {"logging switched on", [](config_record &c) { c.singbox_logging = true; }, true, 1},
      {"log level without logging", [](config_record &c) { c.log_level = std::string("debug"); }, true, 0},
      {"nothing published yet", [](config_record &c) { c.memory_max = 1 << 20; }, false, 0},
  };
  for (const globals_case &c : cases) {
    SCOPED_TRACE(c.name);
    config_record changed;
    changed.log_level = std::string("warn");
    c.change(changed);
    singbox_runtime_globals published = c.published ? applied : singbox_runtime_globals{};
    EXPECT_EQ(config_reload_compare_parts(&changed, dir.path.c_str(), crcs, published, 0), c.restart);
  }
  // With logging on, the level reaches the process: a change restarts.
  config_record louder;
  louder.singbox_logging = true;
  louder.log_level = std::string("debug");
  singbox_runtime_globals logging = applied;
  logging.singbox_logging = true;
  EXPECT_EQ(config_reload_compare_parts(&louder, dir.path.c_str(), crcs, logging, 0), 1);

  EXPECT_FALSE(logged("sing-box restart required to acknowledge changed or unknown DNS runtime state"));
  EXPECT_EQ(config_reload_compare_parts(&config, dir.path.c_str(), crcs, applied, 1), 1);
  EXPECT_TRUE(logged("sing-box restart required to acknowledge changed or unknown DNS runtime state"));
  log_capture_stop();
}

}  // namespace
