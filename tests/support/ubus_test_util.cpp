// Helpers shared by the bus tests (see tests/platform/ubus_test_util.h).
#include "tests/platform/ubus_test_util.h"

std::vector<uint8_t> ubus_test_hex(const std::string &text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

std::string ubus_test_tohex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

ubus_test_tmpdir::ubus_test_tmpdir() {
  char tmpl[] = "/tmp/kx-ubus-XXXXXX";
  if (mkdtemp(tmpl)) path = tmpl;
}
ubus_test_tmpdir::~ubus_test_tmpdir() {
  if (path.empty()) return;
  nftw(
      path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string ubus_test_double(const char *name) { return std::string(KX_DOUBLES_BIN_DIR) + "/" + name; }

pid_t ubus_test_spawn(const std::vector<std::string> &args, const std::string &out_file) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_file.empty()) posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int ubus_test_dial(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ubus_test_wait_listening(const std::string &path, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ubus_test_dial(path);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool ubus_test_broker::start() {
  pid = ubus_test_spawn({ubus_test_double("ubusd"), "-s", sock});
  return pid > 0 && ubus_test_wait_listening(sock);
}
void ubus_test_broker::kill_now() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

ubus_test_raw::ubus_test_raw(const std::string &path) { fd = ubus_test_dial(path); }
ubus_test_raw::~ubus_test_raw() {
  if (fd >= 0) close(fd);
}
bool ubus_test_raw::send_bytes(const std::vector<uint8_t> &bytes, int pass_fd) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ubus_send_some(fd, bytes, off, off == 0 ? pass_fd : -1);
    if (n < 0) return false;
    off = static_cast<size_t>(n);
    if (off < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 3000) <= 0) return false;
    }
  }
  return true;
}
bool ubus_test_raw::recv(ubus_msg *m, int timeout_ms, bool *eof) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ubus_read_result r = reader.read(fd, m);
    if (r == UBUS_READ_MESSAGE) return true;
    if (r != UBUS_READ_AGAIN) {
      if (eof) *eof = true;
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}
std::string ubus_test_raw::recv_hex(int timeout_ms) {
  ubus_msg m;
  if (!recv(&m, timeout_ms)) return "";
  return ubus_test_tohex(ubus_msg_wire(m));
}
