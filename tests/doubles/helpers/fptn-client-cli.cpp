// Stand-in for fptn-client-cli: `-c <config.json>` with socks_listen, a
// non-empty access_token array and the tunnel fields; serves SOCKS5 on
// socks_listen. With status_listen it also answers GET /status (bearer
// status_secret) with the servers named in KX_FPTN_SERVERS (comma-separated;
// an empty item is a server without a name). With KX_FPTN_UPSTREAM
// ("<IPv4>:<port>") it holds one non-blocking TCP connection to that address
// for its whole life, as the real client holds its connection to the FPTN
// server; it sends nothing over it (the tunnel protocol is not implemented).
#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "socks_relay.h"

namespace {
constexpr const char *kProgram = "fptn-client-cli";

std::string status_body() {
  std::string out = "{\"servers\":[";
  std::stringstream in(getenv("KX_FPTN_SERVERS") ? getenv("KX_FPTN_SERVERS") : "");
  std::string name;
  bool first = true;
  while (std::getline(in, name, ',')) {
    out += first ? "" : ",";
    out += name.empty() ? "{\"host\":\"unnamed\"}" : "{\"name\":\"" + name + "\"}";
    first = false;
  }
  return out + "]}";
}

void answer(int client, const std::string &secret) {
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
  std::string reply;
  if (head.rfind("GET /status ", 0) != 0) {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (!secret.empty() && head.find("Authorization: Bearer " + secret + "\r\n") == std::string::npos) {
    reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    const std::string body = status_body();
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
  }
  if (write(client, reply.data(), reply.size()) < 0) {
  }
  close(client);
}

// The status API on "0.0.0.0:<port>" (or another address), one thread.
bool serve_status(const std::string &address, const std::string &secret) {
  relay_listener where;
  if (!relay_parse_listen(address, &where)) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(where.port));
  if (inet_pton(AF_INET, where.host.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  std::thread([fd, secret] {
    for (;;) {
      int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) answer(client, secret);
    }
  }).detach();
  return true;
}
// The connection to the "server": opened non-blocking and never closed.
bool hold_upstream(const std::string &address) {
  relay_listener where;
  if (!relay_parse_listen(address, &where)) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(where.port));
  if (inet_pton(AF_INET, where.host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char **argv) {
  relay_record_call(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "-c") return relay_refuse(kProgram, "usage: fptn-client-cli -c <config.json>");
  json_object *doc = json_object_from_file(argv[2]);
  if (!doc) return relay_refuse(kProgram, std::string("cannot read ") + argv[2]);
  json_object *value = nullptr;
  std::string listen, status_listen, status_secret;
  if (json_object_object_get_ex(doc, "socks_listen", &value)) listen = json_object_get_string(value);
  if (json_object_object_get_ex(doc, "status_listen", &value)) status_listen = json_object_get_string(value);
  if (json_object_object_get_ex(doc, "status_secret", &value)) status_secret = json_object_get_string(value);
  bool tokens = json_object_object_get_ex(doc, "access_token", &value) && json_object_is_type(value, json_type_array) &&
                json_object_array_length(value) > 0;
  bool tunnel = true;
  for (const char *key : {"tun_interface_name", "tun_interface_ip", "routing_mark"})
    tunnel = tunnel && json_object_object_get_ex(doc, key, nullptr);
  json_object_put(doc);
  if (!tokens) return relay_refuse(kProgram, "access_token is missing");
  if (!tunnel) return relay_refuse(kProgram, "tunnel settings are missing");
  relay_listener listener;
  if (!relay_parse_listen(listen, &listener)) return relay_refuse(kProgram, "socks_listen is missing or malformed");
  const char *upstream = getenv("KX_FPTN_UPSTREAM");
  if (upstream && *upstream && !hold_upstream(upstream))
    return relay_refuse(kProgram, std::string("cannot connect to KX_FPTN_UPSTREAM ") + upstream);
  if (!status_listen.empty() && !serve_status(status_listen, status_secret))
    return relay_refuse(kProgram, "cannot listen on status_listen " + status_listen);
  return relay_serve(kProgram, "FPTN", {listener});
}
