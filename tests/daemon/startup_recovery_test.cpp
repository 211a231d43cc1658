// A temporary DNS return cut off by a crash: a process runs the return up to
// the engine's check of the staged file and dies there (kill -9), leaving
// its record in "return_applying"; the next start-up sets it back to the
// fallback in force, and neither the owner's configuration nor the live DNS
// file was touched.
#include "daemon/startup_recovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/runtime_state.h"
#include "daemon_unit_support.h"
#include "dns/dns_only_run.h"
#include "dns/dns_recovery_hooks.h"

namespace {

using daemon_test::read_file;
using daemon_test::tree;
using daemon_test::write_file;

constexpr char kPackage[] =
    "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.9'\n"
    "config settings 'settings'\n\toption dns_recovery_mode 'temporary'\n";

int g_ready_fd = -1;

// The engine's check of the staged return: tell the parent, then hang until
// killed.
int check_and_hang(const char *, const char *) {
  const char byte = 'c';
  if (write(g_ready_fd, &byte, 1) != 1) _exit(3);
  for (;;) pause();
}

TEST(StartupRecovery, ReturnKilledMidwayIsSetBackToTheFallbackAtTheNextStart) {
  tree t;
  t.write_package(kPackage);
  const std::string live_dir = t.root() + "/tmp/kestrelix/sing-box.d";
  std::filesystem::create_directories(live_dir);
  const std::string live_dns =
      R"({"dns":{"servers":[{"tag":"dns-main","type":"tls","server":"c-good.test","server_port":853},)"
      R"({"tag":"dns-main-health-direct","type":"tls","server":"c-good.test","server_port":853,"detour":"direct-out"},)"
      R"({"tag":"dns-original-main","type":"udp","server":"127.0.0.9","server_port":53}],"final":"dns-main"}})";
  write_file(live_dir + "/10-dns.json", live_dns);
  write_file(live_dir + "/20-inbounds.json",
             R"({"inbounds":[{"type":"tproxy","tag":"tproxy-in","listen":"127.0.0.1","listen_port":17893}]})");
  dns_main_return_t record;
  record.original_type = "udp";
  record.original_server = "127.0.0.9";
  record.active_type = "dot";
  record.active_server = "c-good.test:853";
  record.phase = "original_probe_ok";
  record.last_probe_result = "ok";
  ASSERT_EQ(runtime_state_store_dns_returns(&record, nullptr), 0);
  const std::string uci = read_file(t.package_path());

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    g_ready_fd = ready[1];
    dns_recovery_hooks hooks;
    hooks.check_config = check_and_hang;
    dns_recovery_install_hooks(hooks);
    dns_recovery_run_dns_only(DNS_CAUSE_RETURN);
    _exit(2);  // the check never returns
  }
  close(ready[1]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 1) << "the return never reached the engine's check";
  ASSERT_TRUE(WIFSIGNALED(status));

  dns_main_return_t left;
  ASSERT_EQ(runtime_state_get_main_return(&left), 1);
  EXPECT_EQ(left.phase, "return_applying");

  startup_repair_interrupted_dns_return();
  dns_main_return_t repaired;
  ASSERT_EQ(runtime_state_get_main_return(&repaired), 1);
  EXPECT_EQ(repaired.phase, "fallback_active");
  EXPECT_EQ(repaired.last_probe_result, "return_interrupted");
  EXPECT_GT(repaired.last_probe_at, 0);
  EXPECT_EQ(repaired.active_server, "c-good.test:853");
  EXPECT_EQ(repaired.original_server, "127.0.0.9");
  // Temporary mode never writes the owner's configuration, and the crash
  // came before the live file was replaced.
  EXPECT_EQ(read_file(t.package_path()), uci);
  EXPECT_EQ(read_file(live_dir + "/10-dns.json"), live_dns);

  // A record in any other phase is left as it is.
  startup_repair_interrupted_dns_return();
  dns_main_return_t again;
  ASSERT_EQ(runtime_state_get_main_return(&again), 1);
  EXPECT_EQ(again.last_probe_at, repaired.last_probe_at);
  EXPECT_EQ(again.phase, "fallback_active");
}

}  // namespace
