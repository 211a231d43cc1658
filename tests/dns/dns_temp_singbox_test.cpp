// The temporary sing-box with the sing-box stand-in: a start that serves its
// DNS listener and cleans up, a late listener (-110), an engine that ends at
// once and is quoted redacted, and a foreign sing-box that is never
// signalled.
#include "dns/dns_temp_singbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json_helpers.h"
#include "core/process_identity.h"
#include "core/singbox_binary.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "engine_fatal_rows.h"
#include "log_capture.h"
#include "named_process.h"
#include "secret_rows.h"

namespace {

constexpr const char *kListen = "127.0.0.52";
// Each test its own port: ctest runs them side by side in one sandbox.
constexpr int kServePort = 15353;
constexpr int kLatePort = 15354;
constexpr int kFatalPort = 15355;

// Answers every A query with 203.0.113.9 until destroyed.
class upstream {
 public:
  upstream() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      uint8_t q[512];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n <= 0) return;
        if (n < 12) continue;
        std::string r(reinterpret_cast<char *>(q), static_cast<size_t>(n));
        r[2] = static_cast<char>(0x81);
        r[3] = static_cast<char>(0x80);
        r[7] = 1;
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xcb\x00\x71\x09", 16);
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
      }
    });
  }
  ~upstream() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

json_ptr probe_config(int upstream_port, int probe_port) {
  return json_parse_strict(
      R"j({"log":{"level":"error"},"dns":{"servers":[{"tag":"up","type":"udp","server":"127.0.0.1","server_port":)j" +
      std::to_string(upstream_port) +
      R"j(}],"rules":[{"inbound":"probe-in","action":"route","server":"up","disable_cache":true}],"final":"up",
      "strategy":"ipv4_only"},"inbounds":[{"type":"direct","tag":"probe-in","listen":"127.0.0.52","listen_port":)j" +
      std::to_string(probe_port) + R"j(}],
      "outbounds":[{"type":"direct","tag":"direct-out","routing_mark":131072}],
      "route":{"rules":[{"inbound":["probe-in"],"action":"hijack-dns"}],"final":"direct-out"}})j");
}

class DnsTempSingbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary;
    if (!singbox_binary_path(binary)) GTEST_SKIP() << "no sing-box stand-in on PATH (run in the sandbox)";
    root_.write_package("config settings 'settings'\n\toption timeout_dns_bootstrap_probe_start '5'\n");
    dir_ = root_.path("tmp/kestrelix/dns-bootstrap-probe");
  }
  void TearDown() override {
    unsetenv("KX_SINGBOX_SLEEP_MS");
    unsetenv("KX_SINGBOX_RUN_FATAL");
  }
  dns_catalog_root root_;
  std::string dir_;
};

}  // namespace

TEST_F(DnsTempSingbox, StartsServesAndCleansUp) {
  upstream up;
  json_ptr config = probe_config(up.port(), kServePort);
  ASSERT_TRUE(config);
  dns_temp_singbox record;
  std::atomic<pid_t> slot{-1};
  ASSERT_EQ(dns_temp_singbox_start(&record, config.get(), dir_.c_str(), kListen, &kServePort, 1, "160MiB", &slot), 0);
  ASSERT_GT(record.pid, 0);
  EXPECT_EQ(slot.load(), record.pid);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config.json"));
  char answer[16];
  EXPECT_EQ(dns_udp_query("www.example.test", kListen, kServePort, 1, answer, sizeof answer, 3000), 0);
  EXPECT_STREQ(answer, "203.0.113.9");

  // A second start in the same directory first stops the one still running.
  dns_temp_singbox second;
  const pid_t first_pid = record.pid;
  ASSERT_EQ(dns_temp_singbox_start(&second, config.get(), dir_.c_str(), kListen, &kServePort, 1, nullptr, nullptr), 0);
  EXPECT_NE(kill(first_pid, 0), 0);
  dns_temp_singbox_cleanup(&second);
  EXPECT_EQ(second.pid, -1);
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(DnsTempSingbox, ALateListenerTimesOutWhileTheProcessLives) {
  setenv("KX_SINGBOX_SLEEP_MS", "20000", 1);
  upstream up;
  json_ptr config = probe_config(up.port(), kLatePort);
  dns_temp_singbox record;
  std::atomic<pid_t> slot{-1};
  EXPECT_EQ(dns_temp_singbox_start(&record, config.get(), dir_.c_str(), kListen, &kLatePort, 1, nullptr, &slot),
            DNS_TEMP_SINGBOX_NOT_READY);
  EXPECT_EQ(record.pid, -1);
  EXPECT_EQ(slot.load(), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(logged("Temporary sing-box DNS probe did not become ready (startup timeout 5000 ms)"));
  std::vector<pid_t> left;
  ASSERT_EQ(process_find_pids("sing-box", "run", dir_.c_str(), &left), 0);
  EXPECT_TRUE(left.empty());
}

// The first line of an engine that ends at once is logged as the engine's
// own words, redacted: no secret it named and no escape byte in any line.
TEST_F(DnsTempSingbox, AnEngineThatEndsAtOnceIsQuotedRedacted) {
  json_ptr config = probe_config(53, kFatalPort);
  for (const engine_fatal_row &row : engine_fatal_rows()) {
    SCOPED_TRACE(row.what);
    log_capture_clear();
    setenv("KX_SINGBOX_RUN_FATAL", ("start service: " + row.message).c_str(), 1);
    dns_temp_singbox record;
    EXPECT_EQ(dns_temp_singbox_start(&record, config.get(), dir_.c_str(), kListen, &kFatalPort, 1, nullptr, nullptr),
              -1);
    const std::vector<std::string> lines = logged_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[dns_temporary_singbox] Temporary sing-box stderr: FATAL[0000] start service: " + row.shown),
              lines.end());
    for (const std::string &line : lines) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      for (const std::string &secret : row.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// No row of the table leaves a secret in the line of an engine that ends at
// once: each as the engine's whole line, each past byte 4096 of a long
// line, behind a filler the redaction shrinks, the read of the line's head
// ending inside its secret, and each behind words that bring its secret to
// byte 400, where the line shown is cut.
TEST_F(DnsTempSingbox, AnEngineThatEndsAtOnceIsLoggedWithoutASecret) {
  json_ptr config = probe_config(53, kFatalPort);
  // What the stand-in writes before the message: its coloured level word.
  const size_t prefix = std::string("\x1b[31mFATAL\x1b[0m[0000] ").size();
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    const size_t secret = row.secrets.empty() ? 0 : line.find(row.secrets[0]);
    std::vector<std::string> messages = {line};
    for (size_t d : {8, 14}) {
      messages.push_back(secret_row_filler(4096 - prefix - secret - d) + line);
      messages.push_back(secret_row_plain_filler(400 - prefix - secret - d) + line);
    }
    for (const std::string &message : messages) {
      log_capture_clear();
      setenv("KX_SINGBOX_RUN_FATAL", message.c_str(), 1);
      dns_temp_singbox record;
      EXPECT_EQ(dns_temp_singbox_start(&record, config.get(), dir_.c_str(), kListen, &kFatalPort, 1, nullptr, nullptr),
                -1);
      bool quoted = false;
      for (const std::string &logged : logged_lines()) {
        EXPECT_EQ(secret_row_fault(logged, row), "") << row.what << ": " << logged;
        quoted = quoted || logged.find("Temporary sing-box stderr: FATAL[0000] ") != std::string::npos;
      }
      EXPECT_TRUE(quoted) << row.what;
      EXPECT_TRUE(message != line || logged(row.kept)) << row.what;
    }
  }
}

TEST_F(DnsTempSingbox, AForeignSingboxIsNeverSignalled) {
  std::string binary;
  ASSERT_TRUE(singbox_binary_path(binary));
  setenv("KX_SINGBOX_SLEEP_MS", "20000", 1);
  pid_t foreign = fork();
  if (foreign == 0) {
    execl(binary.c_str(), "sing-box", "version", nullptr);
    _exit(127);
  }
  ASSERT_GT(foreign, 0);
  ASSERT_TRUE(named_process_wait_started(foreign, "sing-box", {"sing-box", "version"}));
  EXPECT_EQ(dns_temp_singbox_kill(foreign, dir_.c_str()), 0);
  EXPECT_EQ(dns_temp_singbox_stop(foreign, dir_.c_str(), 1000), 0);
  EXPECT_TRUE(logged("Refusing to stop temporary sing-box pid=" + std::to_string(foreign) + ": identity mismatch"));
  EXPECT_EQ(kill(foreign, 0), 0);  // still alive
  kill(foreign, SIGKILL);
  waitpid(foreign, nullptr, 0);
  EXPECT_EQ(dns_temp_singbox_stop(foreign, dir_.c_str(), 1000), 1);  // gone now
}
