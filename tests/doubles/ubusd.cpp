// Stand-in for the platform's bus broker, ubusd, for tests: greets each
// client with HELLO, keeps the object table, answers PING, LOOKUP,
// ADD_OBJECT and REMOVE_OBJECT, routes INVOKEs to object owners and their
// DATA/STATUS replies back to callers (descriptors included), and removes a
// client's objects when it goes away. Every byte read is treated as hostile:
// a bad frame closes that client, a bad request gets the broker's status.
// Not served: events (object 1), subscribe/notify and monitor; those requests
// get STATUS "Invalid command" or, for the system objects, "Operation not
// supported".
//
//   ubusd [-s SOCKET] [-A ACL_DIR]      (default /var/run/ubus/ubus.sock)
//
// For tests only (the real broker has nothing like it): with
// $KX_UBUSD_TRACE set, every INVOKE handed on to its object's owner is
// appended to that file as "invoke <method>", so a test knows a request is
// on its way to the owner, ahead of anything sent after it; one dropped
// because the owner has too much unread is appended as "drop <method>".
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/blob.h"
#include "platform/blobmsg.h"
#include "platform/ubus_message.h"
#include "platform/ubus_socket.h"

namespace {

// Unsent output a client may have queued before further messages to it are
// dropped (lookup replies are never dropped).
constexpr size_t kQueueLimit = 1048576;
// Messages taken from one client before the others get their turn.
constexpr int kReadBurst = 64;

struct out_item {
  std::vector<uint8_t> wire;
  int fd = -1;
  size_t offset = 0;
};

struct client {
  uint32_t id = 0;
  int sock = -1;
  bool root = false;
  std::string user, group;
  ubus_frame_reader reader;
  std::deque<out_item> out;
  size_t queued = 0;
  bool dead = false;
  std::set<uint32_t> objects;
};

struct object {
  uint32_t id = 0;
  uint32_t owner = 0;
  bool named = false;
  std::string path;
  uint32_t type = 0; // 0: none
};

struct objtype {
  std::vector<uint8_t> signature; // the SIGNATURE attribute as registered
  int refs = 0;
};

void trace_invoke(const char *method, bool queued) {
  const char *path = getenv("KX_UBUSD_TRACE");
  if (!path || !*path) return;
  if (FILE *f = fopen(path, "ae")) {
    fprintf(f, "%s %s\n", queued ? "invoke" : "drop", method);
    fclose(f);
  }
}

class broker {
 public:
  explicit broker(int listen_fd) : listen_fd_(listen_fd), rng_(std::random_device{}()) {}
  void run();

 private:
  uint32_t fresh_id(const std::function<bool(uint32_t)> &taken) {
    for (;;) {
      uint32_t v = rng_();
      if (v >= UBUS_ID_MIN && !taken(v)) return v;
    }
  }
  void accept_clients();
  void read_client(client &c);
  void flush(client &c);
  void drop_client(uint32_t id);
  // Whether the message was queued (not dropped).
  bool queue(client &c, const ubus_msghdr &hdr, const blob_buf &b, int fd = -1, bool force = false);
  bool queue_raw(client &c, const ubus_msghdr &hdr, const std::vector<uint8_t> &blob, int fd, bool force);
  void send_status(client &c, const ubus_msghdr &req, int status);
  void handle(client &c, ubus_msg &m);
  void handle_lookup(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a);
  void handle_add(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a);
  void handle_remove(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a);
  void handle_invoke(client &c, ubus_msg &m, const ubus_msg_attrs &a);
  void handle_reply(client &c, ubus_msg &m, const ubus_msg_attrs &a);
  void remove_object(uint32_t id, uint32_t *freed_type);
  void lookup_reply(client &c, const ubus_msghdr &h, const object &o);

  int listen_fd_;
  std::mt19937 rng_;
  std::map<uint32_t, std::unique_ptr<client>> clients_;
  std::map<uint32_t, object> objects_;
  std::map<std::string, uint32_t> paths_; // byte-wise order
  std::map<uint32_t, objtype> types_;
};

bool broker::queue_raw(client &c, const ubus_msghdr &hdr, const std::vector<uint8_t> &blob, int fd, bool force) {
  if (c.dead) {
    if (fd >= 0) close(fd);
    return false;
  }
  out_item item;
  item.wire.resize(UBUS_MSG_HDR_LEN + blob.size());
  ubus_msghdr_encode(hdr, item.wire.data());
  std::copy(blob.begin(), blob.end(), item.wire.begin() + UBUS_MSG_HDR_LEN);
  // A message that starts going out at once is always finished (its rest is
  // queued); one that has to wait behind others counts against the limit.
  if (!force && !c.out.empty() && c.queued + item.wire.size() > kQueueLimit) {
    if (fd >= 0) close(fd);
    return false;
  }
  item.fd = fd;
  c.queued += item.wire.size();
  c.out.push_back(std::move(item));
  flush(c);
  return true;
}

bool broker::queue(client &c, const ubus_msghdr &hdr, const blob_buf &b, int fd, bool force) {
  if (b.failed || b.buf.size() > UBUS_MAX_MSGLEN) {
    if (fd >= 0) close(fd);
    return false;
  }
  return queue_raw(c, hdr, b.buf, fd, force);
}

void broker::flush(client &c) {
  while (!c.dead && !c.out.empty()) {
    out_item &item = c.out.front();
    ssize_t n = ubus_send_some(c.sock, item.wire, item.offset, item.offset == 0 ? item.fd : -1);
    if (n < 0) {
      c.dead = true;
      return;
    }
    size_t sent = static_cast<size_t>(n) - item.offset;
    if (n > 0 && item.fd >= 0) {
      close(item.fd); // the receiver has its own copy now
      item.fd = -1;
    }
    item.offset = static_cast<size_t>(n);
    c.queued -= sent;
    if (item.offset < item.wire.size()) return;
    c.out.pop_front();
  }
}

void broker::send_status(client &c, const ubus_msghdr &req, int status) {
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_STATUS, static_cast<uint32_t>(status));
  ubus_msghdr h;
  h.type = UBUS_MSG_STATUS;
  h.seq = req.seq;
  h.peer = req.peer;
  queue(c, h, b);
}

void broker::accept_clients() {
  for (;;) {
    int s = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(s);
      continue;
    }
    // A peer without a user or group name is refused before HELLO.
    char pwbuf[4096], grbuf[4096];
    passwd pw{}, *pwp = nullptr;
    group gr{}, *grp = nullptr;
    if (getpwuid_r(cred.uid, &pw, pwbuf, sizeof pwbuf, &pwp) != 0 || !pwp ||
        getgrgid_r(cred.gid, &gr, grbuf, sizeof grbuf, &grp) != 0 || !grp) {
      close(s);
      continue;
    }
    auto c = std::make_unique<client>();
    c->id = fresh_id([this](uint32_t v) { return clients_.count(v) != 0; });
    c->sock = s;
    c->root = cred.uid == 0;
    c->user = pwp->pw_name;
    c->group = grp->gr_name;
    client &ref = *c;
    clients_[c->id] = std::move(c);
    blob_buf b;
    ubus_msghdr h;
    h.type = UBUS_MSG_HELLO;
    h.peer = ref.id;
    queue(ref, h, b, -1, true);
  }
}

void broker::lookup_reply(client &c, const ubus_msghdr &h, const object &o) {
  blob_buf b;
  blob_put_string(&b, UBUS_ATTR_OBJPATH, o.path.c_str());
  blob_put_u32(&b, UBUS_ATTR_OBJID, o.id);
  blob_put_u32(&b, UBUS_ATTR_OBJTYPE, o.type);
  const objtype &t = types_[o.type];
  if (const blob_attr *sig = blob_first(t.signature.data(), t.signature.size())) blob_put_raw(&b, sig);
  ubus_msghdr d = h;
  d.type = UBUS_MSG_DATA;
  queue(c, d, b, -1, true);
}

void broker::handle_lookup(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a) {
  const char *path = a.str(UBUS_ATTR_OBJPATH);
  auto listed = [&](const object &o) { return o.named && o.type != 0 && types_.count(o.type); };
  if (!path) {
    if (c.root) {
      for (auto &[p, id] : paths_) {
        const object &o = objects_[id];
        if (listed(o)) lookup_reply(c, h, o);
      }
    }
    send_status(c, h, UBUS_STATUS_OK);
    return;
  }
  std::string want(path);
  if (want.empty()) {
    send_status(c, h, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  bool found = false;
  if (want.back() == '*') {
    std::string prefix = want.substr(0, want.size() - 1);
    for (auto it = paths_.lower_bound(prefix); it != paths_.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      const object &o = objects_[it->second];
      if (!listed(o)) continue;
      found = true;
      if (c.root) lookup_reply(c, h, o);
    }
  } else {
    auto it = paths_.find(want);
    if (it != paths_.end() && listed(objects_[it->second])) {
      found = true;
      if (c.root) lookup_reply(c, h, objects_[it->second]);
    }
  }
  send_status(c, h, found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND);
}

void broker::handle_add(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a) {
  const char *path = a.str(UBUS_ATTR_OBJPATH);
  if (path && (!c.root || paths_.count(path))) {
    send_status(c, h, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  uint32_t type = 0;
  bool new_type = false;
  if (a.has(UBUS_ATTR_OBJTYPE)) {
    uint32_t want = a.u32(UBUS_ATTR_OBJTYPE);
    if (types_.count(want)) type = want;
  } else if (const blob_attr *sig = a[UBUS_ATTR_SIGNATURE]) {
    bool ok = true;
    for (const blob_attr *m : blob_children(sig)) {
      if (!blob_is_extended(m) || blobmsg_namelen(m) == 0) ok = false;
    }
    if (blob_children(sig).consumed() != blob_len(sig)) ok = false;
    if (ok) {
      type = fresh_id([this](uint32_t v) { return types_.count(v) != 0; });
      types_[type].signature = blob_copy(sig);
      new_type = true;
    }
  }
  if (type) types_[type].refs++;
  object o;
  o.id = fresh_id([this](uint32_t v) { return objects_.count(v) != 0; });
  o.owner = c.id;
  o.type = type;
  if (path) {
    o.named = true;
    o.path = path;
    paths_[o.path] = o.id;
  }
  objects_[o.id] = o;
  c.objects.insert(o.id);

  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, o.id);
  if (new_type) blob_put_u32(&b, UBUS_ATTR_OBJTYPE, type);
  ubus_msghdr d = h;
  d.type = UBUS_MSG_DATA;
  queue(c, d, b);
  send_status(c, h, UBUS_STATUS_OK);
}

void broker::remove_object(uint32_t id, uint32_t *freed_type) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  object &o = it->second;
  if (o.named) paths_.erase(o.path);
  if (o.type) {
    auto t = types_.find(o.type);
    if (t != types_.end() && --t->second.refs <= 0) {
      types_.erase(t);
      if (freed_type) *freed_type = o.type;
    }
  }
  auto owner = clients_.find(o.owner);
  if (owner != clients_.end()) owner->second->objects.erase(id);
  objects_.erase(it);
}

void broker::handle_remove(client &c, const ubus_msghdr &h, const ubus_msg_attrs &a) {
  if (!a.has(UBUS_ATTR_OBJID)) {
    send_status(c, h, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  uint32_t id = a.u32(UBUS_ATTR_OBJID);
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    send_status(c, h, UBUS_STATUS_NOT_FOUND);
    return;
  }
  if (it->second.owner != c.id) {
    send_status(c, h, UBUS_STATUS_PERMISSION_DENIED);
    return;
  }
  uint32_t freed = 0;
  remove_object(id, &freed);
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, id);
  if (freed) blob_put_u32(&b, UBUS_ATTR_OBJTYPE, freed);
  ubus_msghdr d = h;
  d.type = UBUS_MSG_DATA;
  queue(c, d, b);
  send_status(c, h, UBUS_STATUS_OK);
}

void broker::handle_invoke(client &c, ubus_msg &m, const ubus_msg_attrs &a) {
  if (!a.has(UBUS_ATTR_METHOD) || !a.has(UBUS_ATTR_OBJID)) {
    send_status(c, m.hdr, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  uint32_t id = a.u32(UBUS_ATTR_OBJID);
  if (id >= UBUS_SYSTEM_OBJECT_EVENT && id <= UBUS_SYSTEM_OBJECT_MONITOR) {
    send_status(c, m.hdr, UBUS_STATUS_NOT_SUPPORTED);
    return;
  }
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    send_status(c, m.hdr, UBUS_STATUS_NOT_FOUND);
    return;
  }
  if (!c.root) {
    send_status(c, m.hdr, UBUS_STATUS_PERMISSION_DENIED);
    return;
  }
  auto owner = clients_.find(it->second.owner);
  if (owner == clients_.end()) {
    send_status(c, m.hdr, UBUS_STATUS_NOT_FOUND);
    return;
  }
  blob_buf b;
  blob_put_u32(&b, UBUS_ATTR_OBJID, id);
  blob_put_string(&b, UBUS_ATTR_METHOD, a.str(UBUS_ATTR_METHOD));
  blob_put_string(&b, UBUS_ATTR_USER, c.user.c_str());
  blob_put_string(&b, UBUS_ATTR_GROUP, c.group.c_str());
  if (const blob_attr *data = a[UBUS_ATTR_DATA]) blob_put_raw(&b, data);
  // The added names can push a request that was just under the limit over
  // it; the owner would drop the connection, so refuse it here instead.
  if (b.failed || b.buf.size() > UBUS_MAX_MSGLEN) {
    send_status(c, m.hdr, UBUS_STATUS_INVALID_ARGUMENT);
    return;
  }
  ubus_msghdr h = m.hdr;
  h.version = 0;
  h.peer = c.id;
  trace_invoke(a.str(UBUS_ATTR_METHOD), queue(*owner->second, h, b, m.take_fd()));
}

void broker::handle_reply(client &c, ubus_msg &m, const ubus_msg_attrs &a) {
  bool status = m.hdr.type == UBUS_MSG_STATUS;
  if (!a.has(UBUS_ATTR_OBJID)) return;
  if (status ? !a.has(UBUS_ATTR_STATUS) : !a.has(UBUS_ATTR_DATA)) return;
  uint32_t id = a.u32(UBUS_ATTR_OBJID);
  auto it = objects_.find(id);
  if (it == objects_.end() || it->second.owner != c.id) return;
  auto caller = clients_.find(m.hdr.peer);
  if (caller == clients_.end()) return;
  ubus_msghdr h = m.hdr;
  h.peer = id;
  queue_raw(*caller->second, h, m.blob, status ? m.take_fd() : -1, false);
}

void broker::handle(client &c, ubus_msg &m) {
  // Only an INVOKE or a STATUS may carry a descriptor onward.
  if (m.hdr.type != UBUS_MSG_INVOKE && m.hdr.type != UBUS_MSG_STATUS) m.close_fd();
  ubus_msg_attrs a = ubus_msg_parse(m);
  switch (m.hdr.type) {
    case UBUS_MSG_PING: {
      ubus_msghdr d = m.hdr;
      d.type = UBUS_MSG_DATA;
      queue_raw(c, d, m.blob, -1, false);
      send_status(c, m.hdr, UBUS_STATUS_OK);
      break;
    }
    case UBUS_MSG_LOOKUP:
      handle_lookup(c, m.hdr, a);
      break;
    case UBUS_MSG_ADD_OBJECT:
      handle_add(c, m.hdr, a);
      break;
    case UBUS_MSG_REMOVE_OBJECT:
      handle_remove(c, m.hdr, a);
      break;
    case UBUS_MSG_INVOKE:
      handle_invoke(c, m, a);
      break;
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
      handle_reply(c, m, a);
      break;
    default:
      send_status(c, m.hdr, UBUS_STATUS_INVALID_COMMAND);
      break;
  }
  m.close_fd();
}

void broker::read_client(client &c) {
  for (int i = 0; i < kReadBurst && !c.dead; i++) {
    ubus_msg m;
    ubus_read_result r = c.reader.read(c.sock, &m);
    if (r == UBUS_READ_AGAIN) return;
    if (r != UBUS_READ_MESSAGE) {
      c.dead = true;
      return;
    }
    handle(c, m);
  }
}

void broker::drop_client(uint32_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  client &c = *it->second;
  // Pending calls on this client's objects are never answered for it.
  std::set<uint32_t> owned = c.objects;
  for (uint32_t obj : owned) remove_object(obj, nullptr);
  for (out_item &item : c.out) {
    if (item.fd >= 0) close(item.fd);
  }
  close(c.sock);
  clients_.erase(it);
}

void broker::run() {
  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    ids.push_back(0);
    for (auto &[id, c] : clients_) {
      // A client that does not read its answers is not read from either,
      // so forced replies (lookups) cannot pile up without bound.
      short events = c->queued < kQueueLimit ? POLLIN : 0;
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->sock, events, 0});
      ids.push_back(id);
    }
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("ubusd: poll");
      return;
    }
    if (fds[0].revents & POLLIN) accept_clients();
    for (size_t i = 1; i < fds.size(); i++) {
      auto it = clients_.find(ids[i]);
      if (it == clients_.end()) continue;
      client &c = *it->second;
      if (fds[i].revents & POLLOUT) flush(c);
      if (fds[i].events & POLLIN) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(c);
      } else if (fds[i].revents & (POLLHUP | POLLERR)) {
        c.dead = true;
      }
    }
    std::vector<uint32_t> dead;
    for (auto &[id, c] : clients_) {
      if (c->dead) dead.push_back(id);
    }
    for (uint32_t id : dead) drop_client(id);
  }
}

int make_parent_dir(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = path.substr(0, slash);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return 0;
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

} // namespace

int main(int argc, char **argv) {
  std::string path = "/var/run/ubus/ubus.sock";
  int opt;
  while ((opt = getopt(argc, argv, "s:A:")) != -1) {
    switch (opt) {
      case 's':
        path = optarg;
        break;
      case 'A':
        break; // ACL files are not read: tests run as root
      default:
        fprintf(stderr, "Usage: %s [-s <socket>] [-A <path>]\n", argv[0]);
        return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "ubusd: socket path too long\n");
    return 1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  make_parent_dir(path);
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    perror("ubusd: socket");
    return 1;
  }
  chmod(path.c_str(), 0666);
  broker(fd).run();
  return 1;
}
