#include "dns/dns_direct_mode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/logger.h"
#include "dnsmasq_router.h"

namespace {

using namespace dnsmasq_router;

const char *const kForwarders[] = {"dns-failsafe-proxy", "https-dns-proxy", "stubby"};

bool running(const char *name) { return sh(std::string("/etc/init.d/") + name + " running") == 0; }
bool enabled(const char *name) { return sh(std::string("/etc/init.d/") + name + " enabled") == 0; }

class DnsDirectMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter() || !install_forwarder_support()) GTEST_SKIP() << "needs root in the router sandbox";
    log_capture_start();
    ASSERT_TRUE(write_package("dns-failsafe-proxy",
                              "\nconfig main 'main'\n\toption listen_port '5360'\n\toption dns_ip '127.0.0.77'\n"));
  }
  void TearDown() override {
    for (const char *name : kForwarders) sh(std::string("[ -x /etc/init.d/") + name + " ] && /etc/init.d/" + name + " stop");
    sh("rm -rf /run/kx-fault/* /etc/init.d/* /etc/rc.d/*");
    install_init_script("dnsmasq");
    log_capture_stop();
  }
  // Installs the forwarder in the given state.
  void forwarder(const char *name, bool is_enabled, bool is_running) {
    ASSERT_TRUE(install_init_script(name, strcmp(name, "dns-failsafe-proxy") == 0 ? nullptr : "forwarder"));
    sh(std::string("/etc/init.d/") + name + (is_enabled ? " enable" : " disable"));
    if (is_running) {
      ASSERT_EQ(sh(std::string("/etc/init.d/") + name + " start"), 0);
    }
  }
};

TEST_F(DnsDirectMode, DirectModeDisablesAndStopsOnlyInstalledForwarders) {
  forwarder("stubby", true, true);
  EXPECT_EQ(dns_set_direct_mode(true), 0);
  EXPECT_FALSE(running("stubby"));
  EXPECT_FALSE(enabled("stubby"));
  EXPECT_TRUE(logged("Direct DNS mode: stubby disable completed"));
  EXPECT_TRUE(logged("Direct DNS mode: stubby stop completed"));
  EXPECT_FALSE(logged("https-dns-proxy"));
}

TEST_F(DnsDirectMode, NormalModeEnablesAndStartsWhatIsOff) {
  forwarder("dns-failsafe-proxy", false, false);
  forwarder("stubby", true, true);
  EXPECT_EQ(dns_set_direct_mode(false), 0);
  EXPECT_TRUE(running("dns-failsafe-proxy"));
  EXPECT_TRUE(enabled("dns-failsafe-proxy"));
  EXPECT_FALSE(logged("stubby"));
  log_capture_clear();
  EXPECT_EQ(dns_set_direct_mode(false), 0);
  EXPECT_TRUE(logged_lines().empty());
}

TEST_F(DnsDirectMode, FailuresAreReportedAndTheOtherRowsStillHandled) {
  struct row {
    bool direct;
    const char *fault;
    const char *error;
  };
  // The lingering process outlives its row by 6 s: it comes last.
  const row rows[] = {
      {false, "https-dns-proxy-start-dead", "Normal DNS mode: https-dns-proxy is not running 5000ms after init.d start"},
      {true, "https-dns-proxy-stop-linger", "Direct DNS mode: https-dns-proxy is still running 5000ms after init.d stop"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fault);
    log_capture_clear();
    sh("rm -rf /run/kx-fault/*");
    forwarder("https-dns-proxy", !r.direct, r.direct);
    forwarder("stubby", !r.direct, r.direct);
    ASSERT_TRUE(write_file(std::string("/run/kx-fault/") + r.fault, ""));
    EXPECT_EQ(dns_set_direct_mode(r.direct), -1);
    EXPECT_TRUE(logged(r.error));
    EXPECT_EQ(running("stubby"), !r.direct);
    sh("rm -rf /run/kx-fault/*; /etc/init.d/https-dns-proxy stop; /etc/init.d/stubby stop; sleep 0.1");
  }
}

}  // namespace
