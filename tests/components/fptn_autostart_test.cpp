// The packaged FPTN service against an init script stand-in: stopped when
// procd has it, its autostart and UCI switch turned off, nothing started.
#include "components/fptn_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

// An init script whose "enabled" and "status" answer as told and which
// records every action it is run with.
void write_init_script(const uci_temp_tree &tree, int enabled_exit, int status_exit) {
  const std::string path = tree.root + "/etc/init.d/fptn";
  std::filesystem::create_directories(tree.root + "/etc/init.d");
  uci_temp_tree::write(path, "#!/bin/sh\necho \"$1\" >> " + tree.root + "/calls\ncase \"$1\" in\n  enabled) exit " +
                                 std::to_string(enabled_exit) + ";;\n  status) exit " + std::to_string(status_exit) +
                                 ";;\nesac\nexit 0\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(FptnAutostart, ThePackagedServiceIsStoppedAndSwitchedOffOnly) {
  const struct {
    const char *name;
    int enabled_exit, status_exit;
    const char *uci_enabled;
    int rc;
    const char *calls;  // the actions after "enabled" and "status"
    const char *uci_after;
  } cases[] = {
      {"running and enabled", 0, 0, "1", 0, "stop\ndisable\n", "0"},
      {"registered, autostart off", 1, 5, "0", 0, "stop\n", "0"},
      {"already fully disabled", 1, 3, "0", 0, "", "0"},
      {"stopped but switched on", 1, 3, "1", 0, "", "0"},
      {"unknown status: never stopped", 0, 4, "0", -1, "disable\n", "0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uci_temp_tree tree;
    env_fake_scope env(tree.root);
    write_init_script(tree, c.enabled_exit, c.status_exit);
    uci_temp_tree::write(tree.conf("fptn"), std::string("config fptn 'config'\n\toption enabled '") + c.uci_enabled + "'\n");
    kx_uci_free_context();
    EXPECT_EQ(fptn_autostart_reconcile(), c.rc);
    EXPECT_EQ(uci_temp_tree::read(tree.root + "/calls"), std::string("enabled\nstatus\n") + c.calls);
    kx_uci_free_context();
    std::string enabled;
    kx_uci_get("fptn", "config", "enabled", enabled);
    EXPECT_EQ(enabled, c.uci_after);
  }
}

TEST(FptnAutostart, NoInitScriptIsNothingToDo) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  EXPECT_EQ(fptn_autostart_reconcile(), 0);
}

}  // namespace
