// Publishing the stage into dnsmasq's directory when the process dies midway:
// dnsmasq must still accept the directory it is left with, and the next
// publish completes it.
#include "dns/dnsmasq_stage.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "core/environment.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

// Big enough that the kill lands while a file is being copied.
std::string nftset_lines(const char *set, int count) {
  std::string text;
  for (int i = 0; i < count; i++)
    text += "nftset=/host" + std::to_string(i) + ".example/4#inet#kestrelix#" + set + ",6#inet#kestrelix#" + set + "6\n";
  return text;
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  std::string listing = sh_out("ls -A '" + dir + "'");
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    if (nl == std::string::npos) nl = listing.size();
    if (nl > at) out.insert(listing.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int dnsmasq_test(const std::string &dir) {
  return sh("dnsmasq --test --conf-file=/dev/null --conf-dir='" + dir + "' >/dev/null 2>&1");
}

struct publish_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  std::string live, foreign_text = "server=/corp.example/10.0.0.53\n";
  dnsmasq_stage stage;
  const std::set<std::string> staged_names = {"kestrelix-main-a.conf", "kestrelix-main-b.conf", "kestrelix-main-c.conf",
                                              "pc-kids-user.conf"};

  void SetUp() override {
    live = root.path + "/tmp/dnsmasq.d";
    stage.path = root.path + "/stage";
    ASSERT_EQ(sh("mkdir -p '" + live + "' '" + stage.path + "'"), 0);
    env.emplace(root.path);
    for (const auto &n : staged_names) std::ofstream(stage.path + "/" + n) << nftset_lines("dns_main_new", 40000);
    // The live directory before: an older generation, a file no longer
    // wanted, and a file of someone else.
    std::ofstream(live + "/kestrelix-main-a.conf") << nftset_lines("dns_main_old", 10);
    std::ofstream(live + "/kestrelix-gone-x.conf") << nftset_lines("dns_gone_x", 10);
    std::ofstream(live + "/corp.conf") << foreign_text;
    ASSERT_EQ(dnsmasq_test(live), 0);
  }
};

TEST_F(publish_fixture, KilledPublishLeavesADirectoryDnsmasqAccepts) {
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, live.c_str(), IN_MOVED_TO | IN_CREATE), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool changed = false;
    _exit(dns_artifacts_publish_stage(stage, &changed) == 0 ? 0 : 1);
  }
  // Kill it as soon as the copy after the first rename has begun.
  bool renamed = false, killed = false;
  alignas(inotify_event) char buf[4096];
  for (int rounds = 0; rounds < 600 && !killed; rounds++) {
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
      if (waitpid(child, nullptr, WNOHANG) == child) {
        child = -1;
        break;
      }
      continue;
    }
    ssize_t n = read(in, buf, sizeof buf);
    for (ssize_t at = 0; at < n && !killed;) {
      auto *e = reinterpret_cast<inotify_event *>(buf + at);
      if (e->mask & IN_MOVED_TO) renamed = true;
      else if (renamed && (e->mask & IN_CREATE)) killed = kill(child, SIGKILL) == 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(in);
  if (child > 0) {
    if (!killed) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(renamed);

  // Whatever the kill interrupted, dnsmasq sees whole files only.
  EXPECT_EQ(dnsmasq_test(live), 0) << sh_out("ls -la '" + live + "'");
  std::set<std::string> known = staged_names;
  known.insert({"kestrelix-gone-x.conf", "corp.conf"});
  for (const auto &n : names_in(live))
    if (!known.count(n)) {
      EXPECT_EQ(n[0], '.') << n << " is visible to dnsmasq";
    }

  // The next publish completes the directory and leaves no temporary.
  bool changed = false;
  ASSERT_EQ(dns_artifacts_publish_stage(stage, &changed), 0);
  EXPECT_TRUE(changed);
  std::set<std::string> want = staged_names;
  want.insert("corp.conf");
  EXPECT_EQ(names_in(live), want);
  EXPECT_EQ(slurp(live + "/kestrelix-main-c.conf"), slurp(stage.path + "/kestrelix-main-c.conf"));
  EXPECT_EQ(slurp(live + "/corp.conf"), foreign_text);
  EXPECT_EQ(dnsmasq_test(live), 0);
}

}  // namespace
