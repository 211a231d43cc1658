// The auto-install tally, the installers' status names and console banners,
// and what the installers report when a step of theirs fails.
#include "components/auto_install_result.h"

#include <gtest/gtest.h>

#include <string>

#include "components/auto_install.h"
#include "core/environment.h"
#include "log_capture.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

TEST(AutoInstallResultTest, TallyKeepsTheFirstErrorAndTellsPartialFromFailed) {
  auto_install_result r;
  EXPECT_EQ(auto_install_result_add(&r, true, false, nullptr), 0);
  EXPECT_EQ(auto_install_result_add(&r, false, false, "x"), 1);
  EXPECT_EQ(auto_install_result_add(&r, false, true, "y"), 1);
  EXPECT_EQ(r.steps, 3);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.partial, 1);
  EXPECT_EQ(r.changed, 0);  // a failure never asks for a reload
  EXPECT_EQ(r.first_error, "x");

  // An empty text is no first error; a long one is cut to its limit.
  auto_install_result only_failures;
  auto_install_result_add(&only_failures, false, false, "");
  auto_install_result_add(&only_failures, false, false, std::string(600, 'e').c_str());
  EXPECT_EQ(only_failures.partial, 0);
  EXPECT_EQ(only_failures.first_error, std::string(AUTO_INSTALL_ERROR_MAX, 'e'));
  auto_install_result_add(&only_failures, true, true, nullptr);
  EXPECT_EQ(only_failures.changed, 1);
  auto_install_result_add_safe(nullptr, true, true, nullptr);

  auto_install_result singbox;
  singbox.retry_delay = 5;
  auto_install_result_singbox_failed(&singbox, "sing-box package missing");
  EXPECT_EQ(singbox.singbox_unavailable, 1);
  EXPECT_EQ(singbox.retry_delay, AUTO_INSTALL_RETRY_DELAY_SECONDS);
  EXPECT_EQ(singbox.failed, 1);
  EXPECT_EQ(singbox.first_error, "sing-box package missing");
}

TEST(AutoInstallResultTest, StatusNamesAndTheStepBanner) {
  const struct {
    int status;
    const char *name;
  } names[] = {{0, "Success"},         {-1, "Error"}, {-2, "AmneziaWG installation failed"},
               {-3, "Zapret2 installation failed"}, {-4, "Unknown status"},
               {-5, "Tests failed"},   {7, "Unknown status"}};
  for (const auto &n : names) EXPECT_STREQ(auto_install_status_name(n.status), n.name) << n.status;

  testing::internal::CaptureStdout();
  auto_install_step_banner(4, "Installing Zapret2");
  const std::string rule(72, '=');
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            rule + "\n  STEP [4/7]: Installing Zapret2" + std::string(50 - 18, ' ') + " \n" + rule + "\n");
}

// Installers whose component is not in this build: each fails with its own
// status code and leaves its reason in the step, prints its title first,
// and records no ownership.
TEST(AutoInstallResultTest, InstallersReportTheirFailingStep) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  log_capture_start();
  struct installer_case {
    const char *name;
    int (*run)(auto_install_step *);
    int status;
    const char *message;
    const char *printed;
  };
  const installer_case cases[] = {
      {"opera", auto_install_opera_only, -1, "Failed to install/update opera-proxy",
       "OPERA PROXY AUTO-INSTALLATION"},
      {"zapret2", auto_install_zapret2_only, AUTO_INSTALL_ZAPRET2_FAILED, "Failed to install zapret2",
       "  STEP [4/7]: Installing Zapret2"},
  };
  for (const installer_case &c : cases) {
    SCOPED_TRACE(c.name);
    auto_install_step step;
    step.message = "left over from an earlier run";
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.run(&step), c.status);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(step.message, c.message);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(printed.find("installation completed"), std::string::npos) << printed;
  }
  EXPECT_FALSE(uci_temp_tree::exists(tree.root + "/etc/kestrelix/state.json"));
  log_capture_stop();
}

}  // namespace
