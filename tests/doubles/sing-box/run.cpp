// `sing-box run` of the stand-in (see run.h).
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "build_info.h"
#include "clash_api.h"
#include "connection_routing.h"
#include "dns_inbound.h"
#include "file_io.h"
#include "json_value.h"
#include "merge.h"
#include "proxy_inbounds.h"
#include "sockets.h"

namespace {

enum class listener_kind { dns_udp, dns_tcp, tproxy_tcp, tproxy_udp, mixed, clash };

struct listener {
  int fd = -1;
  listener_kind kind;
  std::string tag;
};

// One started configuration; SIGHUP replaces it with a fresh one.
struct instance {
  std::vector<listener> listeners;
  std::shared_ptr<const connection_routing> routing;
  std::map<std::string, std::vector<proxy_user>> users;  // mixed inbound tag -> users

  ~instance() {
    for (const listener &l : listeners) close(l.fd);
  }
};

std::string load_merged(const std::vector<std::string> &paths, jvalue &merged) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string text;
    jvalue doc;
    if (std::string err = file_read(paths[i], text); !err.empty()) return "read config at " + paths[i] + ": " + err;
    if (std::string err = json_parse(text, doc); !err.empty()) return "decode config at " + paths[i] + ": " + err;
    if (i == 0)
      merged = std::move(doc);
    else
      config_merge(merged, doc);
  }
  return {};
}

std::string bind_error(const std::string &what, const std::string &address, long port) {
  return "start service: start " + what + ": listen tcp " + (address.empty() ? "0.0.0.0" : address) + ":" +
         std::to_string(port) + ": bind: " + strerror(errno);
}

std::string add_listener(instance &inst, listener_kind kind, const std::string &tag, const std::string &what,
                         const std::string &address, long port, int type, bool transparent) {
  int fd = listen_socket(address, static_cast<int>(port), type, transparent);
  if (fd < 0) return bind_error(what, address, port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  inst.listeners.push_back({fd, kind, tag});
  return {};
}

std::string bind_inbounds(const jvalue &config, instance &inst) {
  const jvalue *inbounds = config.get("inbounds");
  for (const jvalue &in : inbounds ? inbounds->items : std::vector<jvalue>{}) {
    const std::string type = in.str("type"), tag = in.str("tag"), address = in.str("listen");
    const std::string what = "inbound/" + type + "[" + tag + "]";
    const long port = number_of(in.get("listen_port"), 0);
    const std::string network = in.str("network");
    std::string err;
    if (type == "direct") {
      err = add_listener(inst, listener_kind::dns_udp, tag, what, address, port, SOCK_DGRAM, false);
      if (err.empty()) err = add_listener(inst, listener_kind::dns_tcp, tag, what, address, port, SOCK_STREAM, false);
    } else if (type == "tproxy") {
      if (network != "udp") err = add_listener(inst, listener_kind::tproxy_tcp, tag, what, address, port, SOCK_STREAM, true);
      if (err.empty() && network != "tcp")
        err = add_listener(inst, listener_kind::tproxy_udp, tag, what, address, port, SOCK_DGRAM, true);
    } else if (type == "mixed") {
      err = add_listener(inst, listener_kind::mixed, tag, what, address, port, SOCK_STREAM, false);
      std::vector<proxy_user> &users = inst.users[tag];
      if (const jvalue *list = in.get("users"))
        for (const jvalue &u : list->items) users.push_back({u.str("username"), u.str("password")});
    } else {
      return "sing-box stand-in: run: inbound type " + type + " is not implemented";
    }
    if (!err.empty()) return err;
    log_line("INFO", what + ": tcp server started at " + (address.empty() ? "0.0.0.0" : address) + ":" + std::to_string(port));
  }
  return {};
}

std::string bind_clash_api(instance &inst) {
  const std::string &controller = inst.routing->clash->controller;
  if (controller.empty()) return {};
  const size_t colon = controller.rfind(':');
  const std::string host = colon == std::string::npos ? controller : controller.substr(0, colon);
  const long port = colon == std::string::npos ? 0 : atol(controller.c_str() + colon + 1);
  std::string err = add_listener(inst, listener_kind::clash, "", "clash-api", host, port, SOCK_STREAM, false);
  if (err.empty()) log_line("INFO", "clash-api: restful api listening at " + controller);
  return err;
}

// Creates and starts an instance from the files; "" or the start error.
std::string instance_start(const std::vector<std::string> &paths, std::unique_ptr<instance> &out) {
  jvalue config;
  if (std::string err = load_merged(paths, config); !err.empty()) return err;
  auto inst = std::make_unique<instance>();
  auto dns = std::make_shared<dns_runtime>();
  if (std::string err = dns_runtime_load(config, *dns); !err.empty()) return err;
  auto routing = std::make_shared<connection_routing>();
  routing->dns = dns;
  routing->clash = std::make_shared<clash_state>();
  clash_api_load(config, *routing->clash);
  connection_routing_load(config, *routing);
  inst->routing = routing;
  const char *no_listen = getenv("KX_SINGBOX_NO_LISTEN");
  if (!no_listen || strcmp(no_listen, "1") != 0) {
    if (std::string err = bind_inbounds(config, *inst); !err.empty()) return err;
    if (std::string err = bind_clash_api(*inst); !err.empty()) return err;
  }
  out = std::move(inst);
  return {};
}

// The threads that answer DNS queries. A query wakes an idle one; a new one
// starts only when every one is busy, so a slow upstream holds up no other
// query (like the engine's own cheap per-query tasks) and a stream of
// queries does not pay for a thread start each. They live as long as the
// process.
class dns_workers {
 public:
  void run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    std::thread([this] { serve(); }).detach();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

dns_workers g_dns_workers;

void on_readable(const instance &inst, const listener &l) {
  if (l.kind == listener_kind::tproxy_udp) return serve_tproxy_datagram(l.fd, l.tag, inst.routing);
  if (l.kind == listener_kind::dns_udp) {
    char buf[65535];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(l.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0 || n < 12) return;
    // The answering thread keeps its own descriptor of the socket: a restart
    // may close the listener meanwhile.
    int reply_fd = dup(l.fd);
    if (reply_fd < 0) return;
    g_dns_workers.run([dns = inst.routing->dns, tag = l.tag, query = bytes(buf, static_cast<size_t>(n)), from, len, reply_fd] {
      bytes reply = dns_answer(*dns, tag, query);
      sendto(reply_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&from), len);
      close(reply_fd);
    });
    return;
  }
  // The listener does not block; the accepted socket does (handlers read
  // it plainly).
  int client = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  switch (l.kind) {
    case listener_kind::dns_tcp: std::thread(dns_serve_stream, inst.routing->dns, l.tag, client).detach(); break;
    case listener_kind::tproxy_tcp: std::thread(serve_tproxy_connection, client, l.tag, inst.routing).detach(); break;
    case listener_kind::mixed:
      std::thread(serve_mixed_connection, client, l.tag, inst.users.at(l.tag), inst.routing).detach();
      break;
    case listener_kind::clash: std::thread(serve_clash_connection, client, inst.routing->clash).detach(); break;
    default: close(client);
  }
}

// Leaves without running destructors: detached connection threads may
// still be using the process's state.
[[noreturn]] void leave(int status) {
  fflush(stderr);
  _exit(status);
}

}  // namespace

int run_command(const run_recheck &check) {
  // Signals arrive through a descriptor in the poll loop; every thread
  // started later inherits the mask.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) return log_line("FATAL", "sing-box stand-in: run: signalfd failed"), 1;

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  if (std::string err = check(paths); !err.empty()) return log_line("FATAL", err), 1;
  std::unique_ptr<instance> inst;
  if (std::string err = instance_start(paths, inst); !err.empty()) return log_line("FATAL", err), 1;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  snprintf(took, sizeof took, "%.2fs", elapsed);
  log_line("INFO", std::string("sing-box started (") + took + ")");

  for (;;) {
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    for (const listener &l : inst->listeners) fds.push_back({l.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) on_readable(*inst, inst->listeners[i - 1]);
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (read(sfd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGHUP) {
      log_line("INFO", "sing-box stopped");
      leave(0);
    }
    std::vector<std::string> fresh;
    if (std::string err = check(fresh); !err.empty()) {
      log_line("ERROR", "reload service: " + err);
      continue;
    }
    inst.reset();  // closes the old listeners before the new ones bind
    if (std::string err = instance_start(fresh, inst); !err.empty()) {
      log_line("FATAL", err);
      leave(1);
    }
    log_line("INFO", "sing-box reloaded");
  }
}
