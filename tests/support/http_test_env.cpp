// HTTP client test support (see http_test_env.h).
#include "http_test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "case_end.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "platform/uci_context.h"
#include "platform/unique_fd.h"
#include "tests/core/net_test_env.h"

namespace http_test {

namespace {

constexpr const char *kPython = "/usr/bin/python3";
constexpr const char *kPeersScript = KX_SOURCE_DIR "/tests/support/http_test_peers.py";
constexpr const char *kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

int sh(const std::string &command) {
  int rc = system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

bool mount_tmpfs(const char *path) {
  mkdir(path, 0755);
  return mount("httptest", path, "tmpfs", 0, "mode=0755") == 0;
}

constexpr const char *kPrivateTrees[] = {"/tmp/kestrelix", "/tmp/.uci", "/etc/config"};

// The system files the running case bound another file over.
std::vector<const char *> &case_binds() {
  static std::vector<const char *> targets;
  return targets;
}

void unbind_case_files() {
  std::vector<const char *> &targets = case_binds();
  for (auto t = targets.rbegin(); t != targets.rend(); ++t) umount2(*t, MNT_DETACH);
  targets.clear();
}

bool bind_file(const std::string &source, const char *target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return false;
  case_binds().push_back(target);
  at_case_end(unbind_case_files);
  return true;
}

// What a case planted in the private trees (its configuration above all)
// is not the next case's: neither the files nor their last good loads,
// which would otherwise answer for the files once gone.
void empty_private_trees() {
  for (const char *tree : kPrivateTrees) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(tree, error))
      std::filesystem::remove_all(entry.path(), error);
  }
  kx_uci_free_context();
  uci_parse_cache_forget();
}

bool enter_private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char *tree : kPrivateTrees)
    if (!mount_tmpfs(tree)) return false;
  return true;
}

}  // namespace

bool isolate() {
  static const bool mounted = enter_private_mounts();
  if (!mounted) return false;
  at_case_end(empty_private_trees);
  return net_test::enter_private_netns();
}

bool set_device_mac(const std::string &mac) {
  if (sh("ip link show eth0 >/dev/null 2>&1") != 0 && sh("ip link add eth0 type veth peer name eth0peer") != 0)
    return false;
  return sh("ip link set eth0 address " + mac) == 0;
}

std::string temp_dir() {
  char pattern[] = "/tmp/kx-http-XXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir ? dir : "";
}

std::string read_file(const std::string &path) { return slurp(path); }

// ---------------------------------------------------------------- peers

peer::peer(peer &&other) noexcept { *this = std::move(other); }

peer &peer::operator=(peer &&other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    port_ = other.port_;
    log_path_ = std::move(other.log_path_);
    other.pid_ = -1;
    other.port_ = 0;
  }
  return *this;
}

peer::~peer() { stop(); }

void peer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

peer peer::start(const std::vector<std::string> &args) {
  peer p;
  std::string dir = temp_dir();
  if (dir.empty()) return p;
  p.log_path_ = dir + "/served.jsonl";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return p;
  unique_fd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::string> argv_store = {kPython, kPeersScript};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  argv_store.push_back("--log");
  argv_store.push_back(p.log_path_);
  std::vector<char *> argv;
  for (auto &a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return p;
  if (pid == 0) {
    dup2(write_end.get(), STDOUT_FILENO);
    execv(kPython, argv.data());
    _exit(127);
  }
  p.pid_ = pid;
  write_end.reset();

  // "PORT <n>" once it listens.
  std::string line;
  for (int waited = 0; waited < 100 && line.find('\n') == std::string::npos; ++waited) {
    struct pollfd pfd = {read_end.get(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  if (line.compare(0, 5, "PORT ") == 0) p.port_ = atoi(line.c_str() + 5);
  return p;
}

std::vector<json_ptr> peer::records() const {
  std::vector<json_ptr> out;
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    json_object *obj = json_tokener_parse(line.c_str());
    if (obj) out.emplace_back(obj);
  }
  return out;
}

int peer::count(const char *key, const std::string &needle) const {
  int n = 0;
  for (const auto &record : records()) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(record.get(), key, &value)) continue;
    const char *text = json_object_get_string(value);
    if (text && std::string(text).find(needle) != std::string::npos) n++;
  }
  return n;
}

peer start_http(const std::string &bind, int port) {
  return peer::start({"http", "--bind", bind, "--port", std::to_string(port)});
}

peer start_https(const std::string &cert, const std::string &key, const std::string &bind, int port) {
  return peer::start({"http", "--bind", bind, "--port", std::to_string(port), "--cert", cert, "--key", key});
}

peer start_socks5(const std::string &bind, int port) {
  return peer::start({"socks5", "--bind", bind, "--port", std::to_string(port)});
}

peer start_http_proxy(const std::string &bind, int port) {
  return peer::start({"httpproxy", "--bind", bind, "--port", std::to_string(port)});
}

peer start_dns(const std::string &bind, int port, const std::map<std::string, std::string> &names) {
  std::vector<std::string> args = {"dns", "--bind", bind, "--port", std::to_string(port)};
  for (const auto &[name, ip] : names) {
    args.push_back("--map");
    args.push_back(name + "=" + ip);
  }
  return peer::start(args);
}

// ---------------------------------------------------------------- named fixtures

peer start_fixture_server(const std::string &dir, const std::string &cert, const std::string &key) {
  std::vector<std::string> args = {"http", "--bind", "127.0.0.1", "--port", "0", "--fixtures", dir};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  return peer::start(args);
}

bool write_fixture(const std::string &dir, const std::string &name, const std::string &body,
                   const fixture_answer &answer) {
  json_ptr meta(json_object_new_object());
  json_object_object_add(meta.get(), "status", json_object_new_int(answer.status));
  json_object *headers = json_object_new_object();
  for (const auto &[header, value] : answer.headers)
    json_object_object_add(headers, header.c_str(), json_object_new_string(value.c_str()));
  json_object_object_add(meta.get(), "headers", headers);
  if (answer.stall_s > 0) json_object_object_add(meta.get(), "stall", json_object_new_double(answer.stall_s));
  if (answer.drop) json_object_object_add(meta.get(), "drop", json_object_new_boolean(1));
  if (!answer.hold_while.empty())
    json_object_object_add(meta.get(), "hold", json_object_new_string(answer.hold_while.c_str()));
  if (answer.endless) json_object_object_add(meta.get(), "endless", json_object_new_boolean(1));
  std::ofstream body_file(dir + "/" + name + ".body", std::ios::binary | std::ios::trunc);
  body_file.write(body.data(), std::streamsize(body.size()));
  std::ofstream meta_file(dir + "/" + name + ".json", std::ios::trunc);
  meta_file << json_object_to_json_string(meta.get());
  return body_file.good() && meta_file.good();
}

// ---------------------------------------------------------------- PKI, hosts, settings

test_pki make_pki_and_trust(const std::vector<std::string> &names) {
  test_pki pki;
  pki.dir = temp_dir();
  if (pki.dir.empty()) return pki;
  pki.ca_cert = pki.dir + "/ca.pem";
  pki.server_cert = pki.dir + "/server.pem";
  pki.server_key = pki.dir + "/server.key";
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto &name : names) san += ",DNS:" + name;
  const std::string &d = pki.dir;
  std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd =
      "cd " + d + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=kx-test-ca" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
      " >/dev/null 2>&1 && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
      " >/dev/null 2>&1 && printf 'subjectAltName=" + san +
      "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf" +
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
      " -extfile ext.cnf >/dev/null 2>&1";
  if (sh(cmd) != 0) return pki;
  pki.ok = bind_file(pki.ca_cert, kCaBundle);
  return pki;
}

bool set_hosts(const std::map<std::string, std::string> &names) {
  std::string dir = temp_dir();
  if (dir.empty()) return false;
  std::string text = "127.0.0.1 localhost\n";
  for (const auto &[name, ip] : names) text += ip + " " + name + "\n";
  std::string path = dir + "/hosts";
  std::ofstream(path) << text;
  return bind_file(path, "/etc/hosts");
}

bool write_settings(const std::map<std::string, std::string> &options) {
  std::string text = "config settings 'settings'\n";
  for (const auto &[name, value] : options) text += "\toption " + name + " '" + value + "'\n";
  std::ofstream out("/etc/config/kestrelix");
  out << text;
  out.close();
  kx_uci_free_context();
  return bool(out);
}

// ---------------------------------------------------------------- DNS client

int udp_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size) {
  if (!name || !server || !out || size < 16 || qtype != 1) return -1;
  out[0] = '\0';
  std::string query;
  query.append("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string label;
  std::stringstream ss(name);
  while (std::getline(ss, label, '.')) {
    if (label.empty() || label.size() > 63) continue;
    query.push_back(char(label.size()));
    query += label;
  }
  query.append("\x00\x00\x01\x00\x01", 5);

  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, server, &addr.sin_addr) != 1) return -1;
  struct timeval tv = {2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    return -1;
  unsigned char reply[512];
  ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
  if (n < 12) return -1;
  int answers = (reply[6] << 8) | reply[7];
  if ((reply[3] & 0x0f) != 0 || answers < 1) return -1;
  size_t pos = query.size();  // the question is echoed
  for (int i = 0; i < answers && pos + 12 <= size_t(n); ++i) {
    pos += 2;  // compressed name
    int type = (reply[pos] << 8) | reply[pos + 1];
    int rdlen = (reply[pos + 8] << 8) | reply[pos + 9];
    pos += 10;
    if (type == 1 && rdlen == 4 && pos + 4 <= size_t(n)) {
      inet_ntop(AF_INET, reply + pos, out, socklen_t(size));
      return 0;
    }
    pos += size_t(rdlen);
  }
  return -1;
}

}  // namespace http_test
