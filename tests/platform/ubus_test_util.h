// Helpers shared by the bus tests: hex byte strings, temporary directories,
// and the test broker (tests/doubles/ubusd) started on a private socket.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ubus_message.h"
#include "platform/ubus_socket.h"

extern char **environ;

// "87 00 00 09 ..." -> bytes (blanks and newlines ignored).
std::vector<uint8_t> ubus_test_hex(const std::string &text);

std::string ubus_test_tohex(const std::vector<uint8_t> &bytes);

struct ubus_test_tmpdir {
  std::string path;
  ubus_test_tmpdir();
  ~ubus_test_tmpdir();
};

std::string ubus_test_double(const char *name);

pid_t ubus_test_spawn(const std::vector<std::string> &args, const std::string &out_file = "");

// A connected, non-blocking socket to `path`, or -1.
int ubus_test_dial(const std::string &path);

bool ubus_test_wait_listening(const std::string &path, int timeout_ms = 5000);

// The test broker on a socket in its own temporary directory.
struct ubus_test_broker {
  ubus_test_tmpdir dir;
  std::string sock = dir.path + "/ubus.sock";
  pid_t pid = -1;

  bool start();
  void kill_now();
  ~ubus_test_broker() { kill_now(); }
};

// A raw protocol connection for byte-level checks.
struct ubus_test_raw {
  int fd = -1;
  ubus_frame_reader reader;

  explicit ubus_test_raw(const std::string &path);
  ~ubus_test_raw();
  bool send_bytes(const std::vector<uint8_t> &bytes, int pass_fd = -1);
  // Next message, or false on time-out / EOF (eof set).
  bool recv(ubus_msg *m, int timeout_ms = 3000, bool *eof = nullptr);
  // Wire bytes of the next message ("" on time-out).
  std::string recv_hex(int timeout_ms = 3000);
};
