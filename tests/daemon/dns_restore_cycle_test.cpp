// The owner's dnsmasq configuration after the real daemon took it over: a
// clean stop, a kill -9 with a restart and a stop, and a kill -9 followed
// by `kestrelix dns_restore` each leave /etc/config/dhcp byte for byte as
// the owner had it, for an owner whose upstream comes from the resolv file
// and for one with own servers, a domain-scoped one among them, asked in
// strict order.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <tuple>

#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;
constexpr char kApplied[] = "[config_reload] Configuration applied successfully";

struct owner_dhcp {
  const char *name;
  const char *text;  // as the platform's uci writes it
};

const owner_dhcp kOwners[] = {
    {"ResolvFileUpstream",
     "\nconfig dnsmasq\n"
     "\toption domainneeded '1'\n"
     "\toption localise_queries '1'\n"
     "\toption local '/lan/'\n"
     "\toption domain 'lan'\n"
     "\toption resolvfile '/tmp/resolv.conf.d/resolv.conf.auto'\n"
     "\toption port '53'\n"
     "\toption ednspacket_max '1232'\n"
     "\nconfig dhcp 'lan'\n"
     "\toption interface 'lan'\n"
     "\toption start '100'\n"
     "\toption limit '150'\n"
     "\nconfig dhcp 'wan'\n"
     "\toption interface 'wan'\n"
     "\toption ignore '1'\n"
     "\nconfig odhcpd 'odhcpd'\n"
     "\toption maindhcp '0'\n"
     "\toption loglevel '4'\n\n"},
    {"OwnServersInStrictOrder",
     "\nconfig dhcp 'lan'\n"
     "\toption interface 'lan'\n"
     "\toption start '100'\n"
     "\nconfig dnsmasq\n"
     "\toption domainneeded '1'\n"
     "\toption strictorder '1'\n"
     "\toption noresolv '1'\n"
     "\tlist server '127.0.0.77'\n"
     "\tlist server '/corp.example/127.0.0.78'\n"
     "\tlist server '127.0.0.79#5353'\n"
     "\toption cachesize '500'\n"
     "\toption port '53'\n\n"},
};

enum class cycle { stop, kill_restart_stop, kill_cli_restore };

void PrintTo(const owner_dhcp &owner, std::ostream *os) { *os << owner.name; }
void PrintTo(cycle c, std::ostream *os) { *os << static_cast<int>(c); }

class DnsRestoreCycle : public ::testing::TestWithParam<std::tuple<owner_dhcp, cycle>> {
 protected:
  void SetUp() override {
    router_sandbox::enter(sb_);
    if (HasFatalFailure()) return;
    sb_.write_config(std::get<0>(GetParam()).text, "dhcp");
  }
  // dnsmasq and an engine a killed daemon left belong to this test's router.
  void TearDown() override {
    net_test::sh("for f in " + sb_.run_dir() + "/dnsmasq/*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\"; done; "
                 "here=$(readlink /proc/self/ns/net); for p in $(pgrep -f '^sing-box run'); do "
                 "[ \"$(readlink /proc/$p/ns/net)\" = \"$here\" ] && kill -9 $p; done; true");
  }

  // A daemon started and waited for until it took dnsmasq over.
  pid_t start_applied() {
    const pid_t pid = sb_.start({"-v", "daemon"});
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    EXPECT_TRUE(sandbox::wait_for(pid, kApplied, kApplyWait)) << read_text(sb_.err_path(pid));
    EXPECT_NE(dhcp().find("'127.0.0.42'"), std::string::npos) << dhcp();
    return pid;
  }
  std::string dhcp() const { return read_text(sb_.config("dhcp")); }

  sandbox sb_;
};

TEST_P(DnsRestoreCycle, GivesTheOwnersFileBackByteForByte) {
  const owner_dhcp &owner = std::get<0>(GetParam());
  pid_t pid = start_applied();
  ASSERT_GT(pid, 0);
  if (std::get<1>(GetParam()) != cycle::stop) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(sb_.wait_exit(pid, kStopWait), 128 + SIGKILL);
  }
  switch (std::get<1>(GetParam())) {
    case cycle::kill_cli_restore: {
      const pid_t cli = sb_.start({"dns_restore"});
      ASSERT_GT(cli, 0);
      EXPECT_EQ(sb_.wait_exit(cli, kStopWait), 0) << read_text(sb_.err_path(cli));
      EXPECT_EQ(read_text(sb_.out_path(cli)), "DNS configuration restored\n");
      break;
    }
    case cycle::kill_restart_stop:
      pid = start_applied();
      ASSERT_GT(pid, 0);
      [[fallthrough]];
    case cycle::stop:
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      EXPECT_EQ(sb_.wait_exit(pid, kStopWait), 0) << read_text(sb_.err_path(pid));
      break;
  }
  EXPECT_EQ(dhcp(), owner.text);
}

std::string case_name(const ::testing::TestParamInfo<DnsRestoreCycle::ParamType> &info) {
  static const char *const cycles[] = {"Stop", "KillRestartStop", "KillThenCliRestore"};
  return std::string(std::get<0>(info.param).name) + "_" + cycles[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Owners, DnsRestoreCycle,
                         ::testing::Combine(::testing::ValuesIn(kOwners),
                                            ::testing::Values(cycle::stop, cycle::kill_restart_stop,
                                                              cycle::kill_cli_restore)),
                         case_name);

}  // namespace
