// Test support for the HTTP client: a private network namespace per test
// case (loopback only) and private trees per test process (/tmp/kestrelix,
// /etc/config and /tmp/.uci, an own hosts file and CA bundle, emptied or put
// back after each case), the network peers of
// http_test_peers.py (HTTP/HTTPS server, SOCKS5 and HTTP proxies, DNS server)
// with what each of them served, a test CA made with openssl, and a plain
// UDP DNS client for the bootstrap name resolution.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/json_ptr.h"

namespace http_test {

// Enter a mount namespace with private tmpfs mounts over /tmp/kestrelix,
// /tmp/.uci and /etc/config (once per process) and the case's own network
// namespace with loopback up (net_test::enter_private_netns). What a case
// writes in those trees, and the files it binds over /etc/hosts and the CA
// bundle, go when the case ends.
bool isolate();

// The router's device identifier, which the service requests carry, comes
// from eth0: gives this private network an eth0 (a veth end) with `mac`.
bool set_device_mac(const std::string &mac);

// A running peer process and the log of what it served.
class peer {
 public:
  peer() = default;
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;
  peer(peer &&other) noexcept;
  peer &operator=(peer &&other) noexcept;
  ~peer();

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // One JSON object per request served, in order.
  std::vector<json_ptr> records() const;
  // Records whose member `key` holds `needle` as a substring.
  int count(const char *key, const std::string &needle) const;
  void stop();

  static peer start(const std::vector<std::string> &args);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

peer start_http(const std::string &bind = "127.0.0.1", int port = 0);
peer start_https(const std::string &cert, const std::string &key, const std::string &bind = "127.0.0.1", int port = 0);
peer start_socks5(const std::string &bind = "127.0.0.1", int port = 0);
peer start_http_proxy(const std::string &bind = "127.0.0.1", int port = 0);
peer start_dns(const std::string &bind, int port, const std::map<std::string, std::string> &names);

// Named fixtures: an HTTP (or, with cert and key, HTTPS) server that answers
// /fixture/<name> from <dir>/<name>.body with the status, headers, stall, hold or
// dropped connection that <dir>/<name>.json gives; both files are read at
// each request, so a test changes an answer by rewriting them. An endless
// answer announces no length and repeats the body until the client hangs up.
struct fixture_answer {
  int status = 200;
  std::map<std::string, std::string> headers;
  double stall_s = 0;
  bool drop = false;
  // No answer while this file exists (the test removes it to let it go).
  std::string hold_while;
  bool endless = false;
};
peer start_fixture_server(const std::string &dir, const std::string &cert = "", const std::string &key = "");
bool write_fixture(const std::string &dir, const std::string &name, const std::string &body,
                   const fixture_answer &answer = {});

// A CA and a server certificate for localhost, 127.0.0.1 and the given names,
// made with openssl in a fresh directory; the CA becomes the system bundle of
// this process (bind-mounted over the bundle libcurl reads).
struct test_pki {
  bool ok = false;
  std::string dir, ca_cert, server_cert, server_key;
};
test_pki make_pki_and_trust(const std::vector<std::string> &names = {});

// Replace /etc/hosts for this process.
bool set_hosts(const std::map<std::string, std::string> &names);
// Write /etc/config/kestrelix with a settings section holding these options
// and drop this thread's cached UCI packages.
bool write_settings(const std::map<std::string, std::string> &options);

// A unique temporary directory under /tmp.
std::string temp_dir();
std::string read_file(const std::string &path);

// A real UDP DNS query (type A) to server:port: 0 and the address, or -1.
int udp_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size);

}  // namespace http_test
