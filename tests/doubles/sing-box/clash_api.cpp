// The stand-in's Clash API (see clash_api.h).
#include "clash_api.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "build_info.h"
#include "connection_registry.h"
#include "sockets.h"

namespace {

constexpr size_t kRequestMax = 65536;
constexpr const char *kDefaultTestUrl = "https://www.gstatic.com/generate_204";

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string display_type(const std::string &type) {
  static const std::map<std::string, std::string> names = {
      {"direct", "Direct"},       {"block", "Reject"},         {"dns", "DNS"},           {"socks", "SOCKS"},
      {"http", "HTTP"},           {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},    {"trojan", "Trojan"},
      {"naive", "Naive"},         {"wireguard", "WireGuard"},  {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
      {"tuic", "TUIC"},           {"vless", "VLESS"},          {"shadowtls", "ShadowTLS"}, {"shadowsocksr", "ShadowsocksR"},
      {"tor", "Tor"},             {"ssh", "SSH"},              {"anytls", "AnyTLS"},     {"selector", "Selector"},
      {"urltest", "URLTest"}};
  auto it = names.find(type);
  return it != names.end() ? it->second : "Unknown";
}

bool is_group(const clash_proxy &p) { return p.type == "selector" || p.type == "urltest"; }

clash_proxy *find(clash_state &s, const std::string &tag) {
  for (clash_proxy &p : s.proxies)
    if (p.tag == tag) return &p;
  return nullptr;
}

// Under the state's lock.
std::string proxy_json(const clash_proxy &p) {
  std::string out = "{\"type\":" + quoted(display_type(p.type)) + ",\"name\":" + quoted(p.tag) +
                    ",\"udp\":true,\"history\":[" + p.history + "]";
  if (is_group(p)) {
    out += ",\"now\":" + quoted(p.now) + ",\"all\":[";
    for (size_t i = 0; i < p.members.size(); ++i) out += (i ? "," : "") + quoted(p.members[i]);
    out += "]";
  }
  return out + "}";
}

std::string global_json(const clash_state &s) {
  std::vector<std::string> all;
  if (!s.default_outbound.empty()) all.push_back(s.default_outbound);
  for (const clash_proxy &p : s.proxies)
    if (p.type != "direct" && p.type != "block" && p.type != "dns" && p.tag != s.default_outbound) all.push_back(p.tag);
  std::string out = "{\"all\":[";
  for (size_t i = 0; i < all.size(); ++i) out += (i ? "," : "") + quoted(all[i]);
  return out + "],\"history\":[],\"name\":\"GLOBAL\",\"now\":" + quoted(s.default_outbound) +
         ",\"type\":\"Fallback\",\"udp\":true}";
}

std::string url_decode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string query_value(const std::string &query, const std::string &key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return url_decode(pair.substr(key.size() + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

struct reply {
  int status = 200;
  std::string body;  // without the trailing newline
};

reply message(int status, const std::string &text) { return {status, "{\"message\":" + quoted(text) + "}"}; }

enum class probe { ok, timeout, failed };

// A TCP connect within the time-out; its duration in whole milliseconds.
probe connect_time(const std::string &host, int port, int timeout_ms, long &ms) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const std::string ip = resolve_ipv4(host);
  if (port <= 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return probe::failed;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return probe::failed;
  const auto start = std::chrono::steady_clock::now();
  probe result = probe::failed;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    result = probe::ok;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, timeout_ms);
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 0) result = probe::timeout;
    else if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) result = probe::ok;
  }
  close(fd);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms < 1) ms = 1;
  return result;
}

// host and port of the test URL, for outbounds that have no server of their own.
void url_target(std::string url, std::string &host, int &port) {
  if (url.empty() || url.rfind("http://", 0) == 0) url = kDefaultTestUrl;
  port = url.rfind("https://", 0) == 0 ? 443 : 80;
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string authority = url.substr(start, url.find('/', start) - start);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) port = atoi(authority.c_str() + colon + 1), authority.resize(colon);
  host = authority;
}

// The delay of one proxy (groups through their current member); records it
// as the proxy's history on success.
probe measure(clash_state &s, const std::string &tag, const std::string &url, int timeout_ms, long &ms) {
  std::string host, leaf = tag;
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int depth = 0; depth < 8; ++depth) {
      clash_proxy *p = find(s, leaf);
      if (!p) return probe::failed;
      if (!is_group(*p)) {
        if (p->type == "block" || p->type == "dns") return probe::failed;
        host = p->server;
        port = p->port;
        if (p->type == "direct") url_target(url, host, port);
        break;
      }
      leaf = p->now;
    }
  }
  probe r = connect_time(host, port, timeout_ms, ms);
  if (r != probe::ok) return r;
  char when[32];
  time_t now = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
  std::lock_guard<std::mutex> lock(s.mutex);
  if (clash_proxy *p = find(s, tag)) p->history = "{\"time\":\"" + std::string(when) + "\",\"delay\":" + std::to_string(ms) + "}";
  return r;
}

bool parse_timeout(const std::string &query, int &timeout_ms) {
  const std::string text = query_value(query, "timeout");
  char *end = nullptr;
  long n = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
  if (n < 0 || n > 32767 || !end || *end) return false;
  timeout_ms = static_cast<int>(n);
  return true;
}

// The resident set of this process in bytes.
int64_t memory_inuse() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// "…-%012x" ids as connections_json writes them: the trailing hex part.
uint64_t connection_id_of(const std::string &text) {
  const size_t dash = text.rfind('-');
  const std::string hex = dash == std::string::npos ? text : text.substr(dash + 1);
  char *end = nullptr;
  const unsigned long long id = hex.empty() ? 0 : strtoull(hex.c_str(), &end, 16);
  return end && *end == '\0' ? id : 0;
}

std::string group_list_json(clash_state &s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string out;
  for (const clash_proxy &p : s.proxies)
    if (is_group(p)) out += (out.empty() ? "" : ",") + proxy_json(p);
  return "{\"proxies\":[" + out + "]}";
}

reply handle(clash_state &s, const std::string &method, const std::string &path, const std::string &query,
             const std::string &body) {
  if (method == "GET" && path == "/") return {200, "{\"hello\":\"clash\"}"};
  if (method == "GET" && path == "/version")
    return {200, "{\"meta\":true,\"premium\":true,\"version\":\"sing-box " + build().version + "\"}"};
  if (method == "GET" && path == "/proxies") {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string out = "{\"proxies\":{\"GLOBAL\":" + global_json(s);
    for (const clash_proxy &p : s.proxies) out += "," + quoted(p.tag) + ":" + proxy_json(p);
    return {200, out + "}}"};
  }
  if (method == "GET" && path == "/connections") return {200, connections_json(memory_inuse())};
  if (method == "DELETE" && path == "/connections") {
    connection_close(0);
    return {204, ""};
  }
  if (method == "DELETE" && path.rfind("/connections/", 0) == 0) {
    // Unknown ids are not an error to the engine either.
    if (const uint64_t id = connection_id_of(path.substr(13))) connection_close(id);
    return {204, ""};
  }
  if (method == "GET" && path == "/group") return {200, group_list_json(s)};
  const bool group_path = path.rfind("/group/", 0) == 0;
  if (path.rfind("/proxies/", 0) == 0 || group_path) {
    std::string rest = path.substr(group_path ? 7 : 9);
    const bool delay = rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/delay") == 0;
    if (delay) rest.resize(rest.size() - 6);
    const std::string name = url_decode(rest);
    bool known = false, group = false;
    std::vector<std::string> members;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (const clash_proxy *p = find(s, name)) known = true, group = is_group(*p), members = p->members;
    }
    if (!known || (group_path && !group)) return message(404, "Resource not found");
    if (method == "GET" && delay) {
      int timeout_ms = 0;
      if (!parse_timeout(query, timeout_ms)) return message(400, "Body invalid");
      const std::string url = query_value(query, "url");
      long ms = 0;
      if (!group_path) {
        probe r = measure(s, name, url, timeout_ms, ms);
        if (r == probe::timeout) return message(504, "Timeout");
        if (r == probe::failed) return message(503, "An error occurred in the delay test");
        return {200, "{\"delay\":" + std::to_string(ms) + "}"};
      }
      std::string out;
      for (const std::string &m : members)
        if (measure(s, m, url, timeout_ms, ms) == probe::ok) out += (out.empty() ? "" : ",") + quoted(m) + ":" + std::to_string(ms);
      return {200, "{" + out + "}"};
    }
    if (method == "GET" && !delay) {
      std::lock_guard<std::mutex> lock(s.mutex);
      return {200, proxy_json(*find(s, name))};
    }
    if (method == "PUT" && !group_path && !delay) {
      jvalue doc;
      if (!json_parse(body, doc).empty() || !doc.is_object()) return message(400, "Body invalid");
      std::lock_guard<std::mutex> lock(s.mutex);
      clash_proxy *p = find(s, name);
      if (p->type != "selector") return message(400, "Must be a Selector");
      const std::string choice = doc.str("name");
      bool member = false;
      for (const std::string &m : p->members) member = member || m == choice;
      if (!member) return message(400, "Selector update error: not found");
      p->now = choice;
      return {204, ""};
    }
  }
  log_line("ERROR", "sing-box stand-in: clash-api: " + method + " " + path + " is not implemented");
  return message(404, "Resource not found");
}

const char *status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "Error";
}

// The streaming endpoints: one JSON line a second as a chunked answer until
// the reader goes away.
void stream_lines(int client, bool traffic) {
  send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  int64_t last_up = 0, last_down = 0;
  connection_totals(&last_up, &last_down);
  for (bool first = true;; first = false) {
    std::string line;
    if (traffic) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int64_t up = 0, down = 0;
      connection_totals(&up, &down);
      line = "{\"down\":" + std::to_string(down - last_down) + ",\"up\":" + std::to_string(up - last_up) + "}\n";
      last_up = up, last_down = down;
    } else {
      if (!first) std::this_thread::sleep_for(std::chrono::seconds(1));
      line = "{\"inuse\":" + std::to_string(first ? 0 : memory_inuse()) + ",\"oslimit\":0}\n";
    }
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", line.size());
    if (!send_all(client, size + line + "\r\n")) break;
  }
  close(client);
}

}  // namespace

void clash_api_load(const jvalue &config, clash_state &state) {
  const jvalue *exp = config.get("experimental");
  const jvalue *api = exp ? exp->get("clash_api") : nullptr;
  if (!api) return;
  state.controller = api->str("external_controller");
  state.secret = api->str("secret");
  for (const char *list : {"outbounds", "endpoints"}) {
    const jvalue *items = config.get(list);
    for (const jvalue &o : items ? items->items : std::vector<jvalue>{}) {
      clash_proxy p;
      p.tag = o.str("tag");
      p.type = o.str("type");
      p.server = o.str("server");
      p.port = static_cast<int>(number_of(o.get("server_port"), 0));
      if (p.tag.empty()) continue;
      if (const jvalue *members = o.get("outbounds"))
        for (const jvalue &m : members->items) p.members.push_back(m.s);
      p.now = o.str("default");
      if (p.now.empty() && !p.members.empty()) p.now = p.members[0];
      state.proxies.push_back(std::move(p));
    }
  }
  const jvalue *route = config.get("route");
  state.default_outbound = route ? route->str("final") : "";
  if (state.default_outbound.empty() && !state.proxies.empty()) state.default_outbound = state.proxies[0].tag;
}

void serve_clash_connection(int client, const std::shared_ptr<clash_state> &state) {
  set_timeouts(client, 5000);
  std::string request;
  char buf[4096];
  size_t head_end;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos && request.size() < kRequestMax) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return void(close(client));
    request.append(buf, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) return void(close(client));
  std::string head = request.substr(0, head_end), lower = head;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = strtoul(head.c_str() + at + 17, nullptr, 10);
  std::string body = request.substr(head_end + 4);
  while (body.size() < length && body.size() < kRequestMax) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t qmark = target.find('?');
  const std::string path = target.substr(0, qmark), query = qmark == std::string::npos ? "" : target.substr(qmark + 1);

  reply r;
  bool authorized = state->secret.empty();
  for (size_t at = head.find("\r\n"); !authorized && at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    authorized = line == "Authorization: Bearer " + state->secret || line == "authorization: Bearer " + state->secret;
  }
  if (method == "OPTIONS") r = {204, ""};
  else if (!authorized) r = message(401, "Unauthorized");
  else if (method == "GET" && (path == "/traffic" || path == "/memory")) return stream_lines(client, path == "/traffic");
  else r = handle(*state, method, path, query, body);
  std::string payload = r.status == 204 ? "" : r.body + "\n";
  std::string response = "HTTP/1.1 " + std::to_string(r.status) + " " + status_text(r.status) +
                         "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, PATCH, "
                         "DELETE\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\n";
  if (!payload.empty()) response += "Content-Type: application/json; charset=utf-8\r\n";
  response += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
  send_all(client, response);
  close(client);
}
