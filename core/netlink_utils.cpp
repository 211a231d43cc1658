// Direct rtnetlink access through libmnl (see netlink_utils.h).
#include "core/netlink_utils.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "platform/function_ref.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "netlink_utils";
constexpr size_t kReceiveBufferSize = 32768;
constexpr int kSharedReceiveTimeoutSeconds = 5;
constexpr int kDefaultRouteTimeoutSeconds = 1;
constexpr int kDefaultRouteReceiveBuffer = 262144;
constexpr int kMonitorReadsMax = 64;
constexpr size_t kNlmsgErrorMin = NLMSG_HDRLEN + sizeof(nlmsgerr); // 36 bytes

struct mnl_closer {
  void operator()(mnl_socket *s) const {
    if (s) mnl_socket_close(s);
  }
};
using mnl_owner = std::unique_ptr<mnl_socket, mnl_closer>;

// Logging may call into libc functions that change errno; the callers of
// these helpers read errno after a failure.
struct errno_keeper {
  int saved = errno;
  ~errno_keeper() { errno = saved; }
};

size_t request_buffer_size() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 && page < 8192 ? static_cast<size_t>(page) : 8192;
}

// One request under construction; the buffer is word-aligned (operator new).
struct nl_request {
  std::vector<char> buffer;
  nlmsghdr *nlh;

  nl_request(uint16_t type, uint16_t flags) : buffer(request_buffer_size(), 0) {
    nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
  }
  template <typename T>
  T *put_header() {
    return static_cast<T *>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
};

mnl_owner open_route_socket(int timeout_seconds) {
  mnl_owner sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock) return {};
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return {};
  timeval tv{timeout_seconds, 0};
  if (setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return {};
  return sock;
}

// The shared socket carries one request and its replies at a time: the mutex
// is held from the send until the last reply is read. Sequence numbers come
// from a per-socket counter, so replies left over from an earlier request
// that timed out are recognised and dropped.
struct shared_route_socket {
  kx_mutex mutex;
  mnl_owner sock GUARDED_BY(mutex);
  uint32_t next_seq GUARDED_BY(mutex) = 0;
};

shared_route_socket &shared_socket() { return process_wide<shared_route_socket>(); }

mnl_socket *shared_socket_locked(shared_route_socket &s) REQUIRES(s.mutex) {
  if (!s.sock) {
    s.sock = open_route_socket(kSharedReceiveTimeoutSeconds);
    if (s.sock) s.next_seq = static_cast<uint32_t>(time(nullptr));
  }
  return s.sock.get();
}

uint32_t take_seq(shared_route_socket &s) REQUIRES(s.mutex) {
  uint32_t seq = ++s.next_seq;
  if (seq == 0) seq = ++s.next_seq;
  return seq;
}

// Receives one datagram; false with errno on failure. A datagram cut by the
// buffer is a failure (EMSGSIZE): its missing part cannot be recovered.
bool receive_datagram(int fd, std::vector<char> &buffer, ssize_t *length, uint32_t *sender, int flags) {
  for (;;) {
    sockaddr_nl addr{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (msg.msg_flags & MSG_TRUNC) {
      *length = n;
      errno = EMSGSIZE;
      return false;
    }
    *length = n;
    if (sender) *sender = addr.nl_pid;
    return true;
  }
}

enum exchange_result { EXCHANGE_DONE = 0, EXCHANGE_SEND_FAILED = -1, EXCHANGE_BROKEN = -2 };

// Called for each data message of the reply: MNL_CB_OK to go on, MNL_CB_STOP
// when nothing more is wanted, MNL_CB_ERROR for a malformed message.
using message_fn = function_ref<int(const nlmsghdr *)>;

// Sends `req` with sequence number `seq` and reads its replies. A dump is
// always read to its end, even after a failure or a STOP, so that the socket
// is ready for the next dump. EXCHANGE_BROKEN leaves errno describing why.
int nl_exchange(mnl_socket *sock, uint32_t seq, nlmsghdr *req, message_fn fn) {
  req->nlmsg_seq = seq;
  req->nlmsg_pid = 0;
  if (mnl_socket_sendto(sock, req, req->nlmsg_len) < 0) return EXCHANGE_SEND_FAILED;

  const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const bool want_ack = req->nlmsg_flags & NLM_F_ACK;
  const uint32_t portid = mnl_socket_get_portid(sock);
  const int fd = mnl_socket_get_fd(sock);
  std::vector<char> buffer(kReceiveBufferSize);
  int failure = 0;
  bool stopped = false;

  for (;;) {
    ssize_t n = 0;
    if (!receive_datagram(fd, buffer, &n, nullptr, 0)) return EXCHANGE_BROKEN;
    if (n == 0) {
      errno = ECONNRESET;
      return EXCHANGE_BROKEN;
    }
    int len = static_cast<int>(n);
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer.data());
    for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_seq != seq || nlh->nlmsg_pid != portid) continue; // stale reply
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < kNlmsgErrorMin) {
          errno = EBADMSG;
          return EXCHANGE_BROKEN;
        }
        nlmsgerr err;
        memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
        if (err.error != 0) {
          errno = -err.error;
          return EXCHANGE_BROKEN;
        }
        if (failure) {
          errno = failure;
          return EXCHANGE_BROKEN;
        }
        return EXCHANGE_DONE; // an acknowledgement
      }
      if (nlh->nlmsg_type == NLMSG_DONE) {
        if (failure) {
          errno = failure;
          return EXCHANGE_BROKEN;
        }
        return EXCHANGE_DONE;
      }
      if (nlh->nlmsg_type == NLMSG_OVERRUN) {
        errno = ENOBUFS;
        return EXCHANGE_BROKEN;
      }
      if (nlh->nlmsg_type == NLMSG_NOOP) continue;
      if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) failure = EINTR; // inconsistent dump
      if (!failure && !stopped && fn) {
        int verdict = fn(nlh);
        if (verdict == MNL_CB_ERROR) failure = EBADMSG;
        if (verdict == MNL_CB_STOP) stopped = true;
      }
      if (!dump && !want_ack && !(nlh->nlmsg_flags & NLM_F_MULTI)) {
        if (failure) {
          errno = failure;
          return EXCHANGE_BROKEN;
        }
        return EXCHANGE_DONE;
      }
    }
    if (len != 0) {
      // Bytes after the last whole message: the datagram is malformed.
      if (!dump) {
        errno = EBADMSG;
        return EXCHANGE_BROKEN;
      }
      failure = EBADMSG;
    }
  }
}

// Runs one request on the shared socket under its mutex.
int shared_exchange(nlmsghdr *req, message_fn fn) {
  shared_route_socket &s = shared_socket();
  kx_lock_guard lock(s.mutex);
  mnl_socket *sock = shared_socket_locked(s);
  if (!sock) return EXCHANGE_SEND_FAILED;
  return nl_exchange(sock, take_seq(s), req, fn);
}

bool read_u32(const nlattr *attr, uint32_t *out) {
  if (mnl_attr_get_payload_len(attr) < sizeof(uint32_t)) return false;
  memcpy(out, mnl_attr_get_payload(attr), sizeof(uint32_t));
  return true;
}

// Calls fn(attr) for every attribute that follows the family header of
// `header_size` bytes. False when the list is malformed (an attribute runs past
// the message, or bytes are left over) or fn refuses an attribute.
template <typename Fn>
bool walk_attributes(const nlmsghdr *nlh, size_t header_size, Fn fn) {
  const size_t start = MNL_NLMSG_HDRLEN + MNL_ALIGN(header_size);
  if (nlh->nlmsg_len < start) return false;
  const char *p = reinterpret_cast<const char *>(nlh) + start;
  size_t left = nlh->nlmsg_len - start;
  while (left > 0) {
    if (left < sizeof(nlattr)) return false;
    nlattr head;
    memcpy(&head, p, sizeof head);
    if (head.nla_len < sizeof(nlattr) || head.nla_len > left) return false;
    if (!fn(reinterpret_cast<const nlattr *>(p))) return false;
    size_t step = MNL_ALIGN(head.nla_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return true;
}

// What the route helpers need of one route message.
struct route_info {
  int family = 0;
  int dst_len = 0;
  int type = 0;
  uint32_t table = 0;
  bool has_dst = false;
  unsigned char dst[16] = {};
  uint32_t oif = 0;
  const nlattr *multipath = nullptr;
};

bool parse_route(const nlmsghdr *nlh, route_info *out) {
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg)) return false;
  rtmsg rtm;
  memcpy(&rtm, mnl_nlmsg_get_payload(nlh), sizeof rtm);
  out->family = rtm.rtm_family;
  out->dst_len = rtm.rtm_dst_len;
  out->type = rtm.rtm_type;
  out->table = rtm.rtm_table;
  return walk_attributes(nlh, sizeof(rtmsg), [&](const nlattr *attr) {
    switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE:
      return read_u32(attr, &out->table);
    case RTA_OIF:
      return read_u32(attr, &out->oif);
    case RTA_DST: {
      size_t want = rtm.rtm_family == AF_INET6 ? 16 : 4;
      if (mnl_attr_get_payload_len(attr) < want) return false;
      memcpy(out->dst, mnl_attr_get_payload(attr), want);
      out->has_dst = true;
      return true;
    }
    case RTA_MULTIPATH:
      out->multipath = attr;
      return true;
    default:
      return true;
    }
  });
}

bool table_is_wan_candidate(uint32_t table) {
  return table != RT_TABLE_UNSPEC && table != RT_TABLE_LOCAL && table != NL_POLICY_TABLE;
}

int route_delete(int family, const char *destination, int prefix_len, uint32_t table) {
  const int max_len = family == AF_INET ? 32 : 128;
  if (prefix_len < 0 || prefix_len > max_len || table == 0) {
    errno = EINVAL;
    return -1;
  }
  unsigned char addr[16] = {};
  const bool with_dst = prefix_len > 0;
  if (with_dst && (!destination || inet_pton(family, destination, addr) != 1)) {
    errno = EINVAL;
    return -1;
  }
  nl_request req(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
  auto *rtm = req.put_header<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(family);
  rtm->rtm_dst_len = static_cast<unsigned char>(prefix_len);
  rtm->rtm_scope = family == AF_INET ? RT_SCOPE_NOWHERE : 0;
  rtm->rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  if (table >= 256) mnl_attr_put_u32(req.nlh, RTA_TABLE, table);
  if (with_dst) mnl_attr_put(req.nlh, RTA_DST, family == AF_INET ? 4 : 16, addr);
  return nl_send_ack(req.nlh);
}

// The first unicast or local route of `table` in one dump on `sock`: its
// destination text and prefix length. 1 found, 0 none, -1 request failed.
int find_first_table_route(mnl_socket *sock, uint32_t seq, int family, uint32_t table, std::string *dst,
                           int *dst_len) {
  nl_request req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  auto *rtm = req.put_header<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(family);
  if (family == AF_INET) mnl_attr_put_u32(req.nlh, RTA_TABLE, table);
  bool found = false;
  int rc = nl_exchange(sock, seq, req.nlh, [&](const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    route_info info;
    if (!parse_route(nlh, &info)) return MNL_CB_OK; // skip what cannot be read
    if (info.family != family || info.table != table) return MNL_CB_OK;
    if (info.type != RTN_UNICAST && info.type != RTN_LOCAL) return MNL_CB_OK;
    char text[INET6_ADDRSTRLEN] = {};
    if (info.has_dst) {
      if (!inet_ntop(family, info.dst, text, sizeof text)) return MNL_CB_OK;
    } else {
      snprintf(text, sizeof text, "%s", family == AF_INET ? "0.0.0.0" : "::");
    }
    *dst = text;
    *dst_len = info.dst_len;
    found = true;
    return MNL_CB_STOP;
  });
  if (rc == EXCHANGE_SEND_FAILED) return -1;
  return found ? 1 : 0;
}

int flush_table(int family, uint32_t table) {
  if (table == 0) return -1;
  mnl_owner sock = open_route_socket(kSharedReceiveTimeoutSeconds);
  if (!sock) return -1;
  uint32_t seq = static_cast<uint32_t>(time(nullptr));
  int deleted = 0;
  while (deleted < NL_FLUSH_MAX_ROUTES) {
    std::string dst;
    int dst_len = 0;
    if (find_first_table_route(sock.get(), ++seq, family, table, &dst, &dst_len) != 1) break;
    int rc = family == AF_INET ? nl_route4_delete(dst.c_str(), dst_len, table)
                               : nl_route6_delete(dst.c_str(), dst_len, table);
    if (rc != 0) break;
    deleted++;
  }
  if (family == AF_INET)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Flushed %d routes for table %u", deleted, table);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Flushed %d IPv6 routes for table %u", deleted, table);
  return deleted;
}

// Counts the unicast and local routes of the family in the table, stopping
// at the first when `first_only`. -1 when the dump fails before the answer is
// certain.
int count_table_routes(int family, uint32_t table, bool first_only) {
  nl_request req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  req.put_header<rtmsg>()->rtm_family = static_cast<unsigned char>(family);
  int count = 0;
  int rc = shared_exchange(req.nlh, [&](const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    route_info info;
    if (!parse_route(nlh, &info)) return MNL_CB_ERROR;
    if (info.family != family || info.table != table) return MNL_CB_OK;
    if (info.type != RTN_UNICAST && info.type != RTN_LOCAL) return MNL_CB_OK;
    count++;
    return first_only ? MNL_CB_STOP : MNL_CB_OK;
  });
  if (rc == EXCHANGE_SEND_FAILED) return -1;
  if (rc == EXCHANGE_BROKEN && !(first_only && count > 0)) return -1;
  return count;
}

bool valid_rule_family(int family) { return family == AF_INET || family == AF_INET6; }

int rule_change(uint16_t type, uint16_t flags, int family, uint32_t fwmark, uint32_t table, uint32_t priority) {
  if (!valid_rule_family(family) || fwmark == 0 || table == 0) {
    errno = EINVAL;
    return -1;
  }
  nl_request req(type, flags);
  auto *frh = req.put_header<fib_rule_hdr>();
  frh->family = static_cast<uint8_t>(family);
  frh->action = FR_ACT_TO_TBL;
  frh->table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  mnl_attr_put_u32(req.nlh, FRA_FWMARK, fwmark);
  mnl_attr_put_u32(req.nlh, FRA_FWMASK, fwmark);
  mnl_attr_put_u32(req.nlh, FRA_TABLE, table);
  mnl_attr_put_u32(req.nlh, FRA_PRIORITY, priority);
  return nl_send_ack(req.nlh);
}

// Reads the name, MTU and hardware address of one link message.
bool parse_link(const nlmsghdr *nlh, nl_interface_t *out) {
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(ifinfomsg)) return false;
  ifinfomsg ifi;
  memcpy(&ifi, mnl_nlmsg_get_payload(nlh), sizeof ifi);
  *out = nl_interface_t{};
  out->index = ifi.ifi_index;
  out->flags = ifi.ifi_flags;
  out->up = (ifi.ifi_flags & IFF_UP) ? 1 : 0;
  return walk_attributes(nlh, sizeof(ifinfomsg), [&](const nlattr *attr) {
    const auto *payload = static_cast<const unsigned char *>(mnl_attr_get_payload(attr));
    size_t plen = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME: {
      size_t len = strnlen(reinterpret_cast<const char *>(payload), plen);
      len = std::min(len, NL_IFNAME_SIZE - 1);
      memcpy(out->name, payload, len);
      out->name[len] = '\0';
      return true;
    }
    case IFLA_MTU: {
      uint32_t mtu = 0;
      if (!read_u32(attr, &mtu)) return false;
      out->mtu = static_cast<int>(mtu);
      return true;
    }
    case IFLA_ADDRESS:
      if (plen == 6)
        snprintf(out->mac, sizeof out->mac, "%02x:%02x:%02x:%02x:%02x:%02x", payload[0], payload[1],
                 payload[2], payload[3], payload[4], payload[5]);
      return true;
    default:
      return true;
    }
  });
}

// Interface indexes of the live next hops of a multipath attribute; false
// when the next hops do not exactly fill it.
bool multipath_interfaces(const nlattr *attr, std::vector<uint32_t> *indexes) {
  const char *p = static_cast<const char *>(mnl_attr_get_payload(attr));
  size_t left = mnl_attr_get_payload_len(attr);
  while (left > 0) {
    if (left < sizeof(rtnexthop)) return false;
    rtnexthop hop;
    memcpy(&hop, p, sizeof hop);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) return false;
    if (!(hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) && hop.rtnh_ifindex > 0)
      indexes->push_back(static_cast<uint32_t>(hop.rtnh_ifindex));
    size_t step = std::min(static_cast<size_t>(RTNH_ALIGN(hop.rtnh_len)), left);
    p += step;
    left -= step;
  }
  return true;
}

} // namespace

mnl_socket *nl_get_socket() {
  shared_route_socket &s = shared_socket();
  kx_lock_guard lock(s.mutex);
  return shared_socket_locked(s);
}

void nl_shared_socket_close() {
  shared_route_socket &s = shared_socket();
  kx_lock_guard lock(s.mutex);
  s.sock.reset();
}

int nl_send_ack(nlmsghdr *request) {
  if (!request) {
    errno = EINVAL;
    return -1;
  }
  request->nlmsg_flags |= NLM_F_ACK;
  return shared_exchange(request, nullptr) == EXCHANGE_DONE ? 0 : -1;
}

int nl_route4_delete(const char *destination, int prefix_len, uint32_t table) {
  if (route_delete(AF_INET, destination, prefix_len, table) != 0) return -1;
  errno_keeper keep;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted route: %s/%d table %u",
             destination && prefix_len > 0 ? destination : "default", prefix_len, table);
  return 0;
}

int nl_route6_delete(const char *destination, int prefix_len, uint32_t table) {
  if (route_delete(AF_INET6, destination, prefix_len, table) != 0) return -1;
  errno_keeper keep;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted IPv6 route: %s/%d table %u",
             destination && prefix_len > 0 ? destination : "default", prefix_len, table);
  return 0;
}

int nl_rule_exists(int family, uint32_t fwmark, uint32_t table, uint32_t priority, bool match_priority) {
  if (!valid_rule_family(family)) return -1;
  nl_request req(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  req.put_header<fib_rule_hdr>()->family = static_cast<uint8_t>(family);
  bool found = false;
  int rc = shared_exchange(req.nlh, [&](const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWRULE) return MNL_CB_OK;
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(fib_rule_hdr)) return MNL_CB_ERROR;
    fib_rule_hdr frh;
    memcpy(&frh, mnl_nlmsg_get_payload(nlh), sizeof frh);
    if (frh.family != family) return MNL_CB_OK;
    uint32_t mark = 0, rule_table = frh.table, prio = 0;
    bool ok = walk_attributes(nlh, sizeof(fib_rule_hdr), [&](const nlattr *attr) {
      switch (mnl_attr_get_type(attr)) {
      case FRA_FWMARK:
        return read_u32(attr, &mark);
      case FRA_TABLE:
        return read_u32(attr, &rule_table);
      case FRA_PRIORITY:
        return read_u32(attr, &prio);
      default:
        return true;
      }
    });
    if (!ok) return MNL_CB_ERROR;
    bool mark_ok = fwmark == 0 ? mark != 0 : mark == fwmark;
    bool table_ok = table == 0 || rule_table == table;
    bool prio_ok = !match_priority || prio == priority;
    if (mark_ok && table_ok && prio_ok) {
      found = true;
      return MNL_CB_STOP;
    }
    return MNL_CB_OK;
  });
  if (found) return 1;
  return rc == EXCHANGE_DONE ? 0 : -1;
}

int nl_rule4_exists(uint32_t fwmark, uint32_t table) { return nl_rule_exists(AF_INET, fwmark, table, 0, false); }

int nl_rule_add_fwmark(int family, uint32_t fwmark, uint32_t table, uint32_t priority) {
  if (rule_change(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, family, fwmark, table,
                  priority) != 0)
    return -1;
  errno_keeper keep;
  logger_log(LOG_LEVEL_DEBUG, kModule,
             family == AF_INET6 ? "Added IPv6 rule: fwmark=0x%x/0x%x table=%u priority=%u"
                                : "Added rule: fwmark=0x%x/0x%x table=%u priority=%u",
             fwmark, fwmark, table, priority);
  return 0;
}

int nl_rule_delete_fwmark(int family, uint32_t fwmark, uint32_t table, uint32_t priority) {
  if (rule_change(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, family, fwmark, table, priority) != 0) return -1;
  errno_keeper keep;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted %srule: fwmark=0x%x/0x%x table=%u priority=%u",
             family == AF_INET6 ? "IPv6 " : "", fwmark, fwmark, table, priority);
  return 0;
}

int nl_rule6_add_fwmark(uint32_t fwmark, uint32_t table, uint32_t priority) {
  if (fwmark == 0 || table == 0) {
    errno = EINVAL;
    return -1;
  }
  if (nl_rule_exists(AF_INET6, fwmark, table, priority, true) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "IPv6 rule already exists: fwmark=0x%x table=%u priority=%u", fwmark,
               table, priority);
    return 0;
  }
  if (nl_rule_add_fwmark(AF_INET6, fwmark, table, priority) == 0) return 0;
  errno_keeper keep;
  if (nl_rule_exists(AF_INET6, fwmark, table, priority, true) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "IPv6 rule exists after add attempt: fwmark=0x%x table=%u priority=%u",
               fwmark, table, priority);
    keep.saved = 0;
    return 0;
  }
  return -1;
}

int nl_table_has_routes(uint32_t table) {
  int count = count_table_routes(AF_INET, table, true);
  return count < 0 ? -1 : (count > 0 ? 1 : 0);
}

int nl_route6_count_table100() { return count_table_routes(AF_INET6, NL_POLICY_TABLE, false); }

int nl_flush_table_routes(uint32_t table) { return flush_table(AF_INET, table); }

int nl_route6_flush_table(uint32_t table) { return flush_table(AF_INET6, table); }

int nl_get_all_interfaces(nl_interface_t *out, int max) {
  logger_trace_enter(kModule, __func__);
  if (!out || max < 0) return logger_trace_exit(kModule, __func__, -1);
  nl_request req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  req.put_header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  int count = 0;
  int rc = shared_exchange(req.nlh, [&](const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
    if (count >= max) return MNL_CB_STOP;
    nl_interface_t entry;
    if (!parse_link(nlh, &entry)) return MNL_CB_ERROR;
    out[count++] = entry;
    return MNL_CB_OK;
  });
  if (rc != EXCHANGE_DONE) return logger_trace_exit(kModule, __func__, -1);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Found %d interface(s)", count);
  return logger_trace_exit(kModule, __func__, count);
}

int nl_is_interface_up(const char *name) {
  logger_trace_enter(kModule, __func__);
  if (!is_valid_interface_name(name)) return logger_trace_exit(kModule, __func__, -1);
  unsigned int index = if_nametoindex(name);
  if (index == 0) return logger_trace_exit(kModule, __func__, -1);
  nl_request req(RTM_GETLINK, NLM_F_REQUEST);
  auto *ifi = req.put_header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  int state = -1;
  int rc = shared_exchange(req.nlh, [&](const nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(ifinfomsg))
      return MNL_CB_ERROR;
    ifinfomsg reply;
    memcpy(&reply, mnl_nlmsg_get_payload(nlh), sizeof reply);
    if (reply.ifi_index != static_cast<int>(index)) return MNL_CB_ERROR;
    state = (reply.ifi_flags & IFF_UP) ? 1 : 0;
    return MNL_CB_STOP;
  });
  if (rc != EXCHANGE_DONE || state < 0) return logger_trace_exit(kModule, __func__, -1);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Interface %s state: %s", name, state ? "UP" : "DOWN");
  return logger_trace_exit(kModule, __func__, state);
}

namespace {

// The interfaces of the default routes found so far: named, never loopback, each once, at most max.
struct default_route_set {
  int max;
  std::vector<std::string> found;

  void add_index(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || !if_indextoname(index, name)) return;
    if (strcmp(name, "lo") == 0) return;
    if (std::find(found.begin(), found.end(), name) != found.end()) return;
    if (static_cast<int>(found.size()) < max) found.emplace_back(name);
  }
};

enum class dump_step { next, done, failed };

// The dump socket bound, with a large receive buffer and a timeout; false (logged) on failure.
bool default_route_socket_prepare(mnl_socket *sock) {
  if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to bind default route netlink socket: %s", strerror(errno));
    return false;
  }
  const int fd = mnl_socket_get_fd(sock);
  int rcvbuf = kDefaultRouteReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to enlarge default route dump receive buffer: %s",
               strerror(errno));
  timeval tv{kDefaultRouteTimeoutSeconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set default route netlink timeout: %s", strerror(errno));
    return false;
  }
  return true;
}

bool default_route_dump_request(mnl_socket *sock, uint32_t seq) {
  nl_request req(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  req.put_header<rtmsg>()->rtm_family = AF_UNSPEC;
  req.nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(sock, req.nlh, req.nlh->nlmsg_len) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to request default route dump: %s", strerror(errno));
    return false;
  }
  return true;
}

// One message of the dump: a default unicast route of a WAN candidate table (or of the given table) adds
// its interface and those of its next hops.
dump_step default_route_message(const nlmsghdr *nlh, uint32_t table, default_route_set &set) {
  if ((nlh->nlmsg_flags & NLM_F_DUMP_INTR) || nlh->nlmsg_type == NLMSG_OVERRUN) {
    logger_log(LOG_LEVEL_WARN, kModule, "Default route dump was interrupted; keeping live WAN set");
    return dump_step::failed;
  }
  if (nlh->nlmsg_type == NLMSG_DONE) return dump_step::done;
  if (nlh->nlmsg_type == NLMSG_ERROR) {
    int error = EBADMSG;
    if (nlh->nlmsg_len >= kNlmsgErrorMin) {
      nlmsgerr err;
      memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
      error = err.error < 0 ? -err.error : (err.error == 0 ? 0 : EBADMSG);
    }
    if (error == 0) return dump_step::next;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to receive default route dump: %s", strerror(error));
    return dump_step::failed;
  }
  if (nlh->nlmsg_type != RTM_NEWROUTE) return dump_step::next;
  route_info info;
  std::vector<uint32_t> hops;
  if (!parse_route(nlh, &info) || (info.multipath && !multipath_interfaces(info.multipath, &hops))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse default route dump");
    return dump_step::failed;
  }
  if (info.family != AF_INET && info.family != AF_INET6) return dump_step::next;
  if (info.dst_len != 0 || info.type != RTN_UNICAST) return dump_step::next;
  if (table != 0 ? info.table != table : !table_is_wan_candidate(info.table)) return dump_step::next;
  set.add_index(info.oif);
  for (uint32_t hop : hops) set.add_index(hop);
  return dump_step::next;
}

// The dump read to its end; false (logged) when it failed, overflowed or was cut short.
bool default_route_dump_receive(int fd, uint32_t seq, uint32_t portid, uint32_t table, default_route_set &set) {
  std::vector<char> buffer(kReceiveBufferSize);
  bool done = false;
  while (!done) {
    ssize_t n = 0;
    if (!receive_datagram(fd, buffer, &n, nullptr, 0)) {
      if (errno == ENOBUFS) {
        logger_log(LOG_LEVEL_WARN, kModule, "Default route dump overflowed its receive buffer; keeping live WAN set");
      } else if (errno == EMSGSIZE && n > 0) {
        logger_log(LOG_LEVEL_WARN, kModule, "Default route dump was truncated; keeping live WAN set");
      } else {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to receive default route dump: %s", strerror(errno));
      }
      return false;
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer.data());
    for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_seq != seq || nlh->nlmsg_pid != portid) continue;
      const dump_step step = default_route_message(nlh, table, set);
      if (step == dump_step::failed) return false;
      if (step == dump_step::done) {
        done = true;
        break;
      }
    }
    if (!done && len != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Default route dump contained a malformed message; keeping live WAN set");
      return false;
    }
  }
  return true;
}

}  // namespace

int nl_default_route_ifaces(char (*names)[NL_IFNAME_SIZE], int max, uint32_t table) {
  if (!names || max <= 0 || max > NL_DEFAULT_ROUTE_IFACES_MAX) return -1;
  mnl_owner sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!sock) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open default route netlink socket: %s", strerror(errno));
    return -1;
  }
  if (!default_route_socket_prepare(sock.get())) return -1;
  const int fd = mnl_socket_get_fd(sock.get());
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  if (!default_route_dump_request(sock.get(), seq)) return -1;
  const uint32_t portid = mnl_socket_get_portid(sock.get());
  default_route_set set{max, {}};
  if (!default_route_dump_receive(fd, seq, portid, table, set)) return -1;
  const std::vector<std::string> &found = set.found;
  const int count = static_cast<int>(found.size());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Found %d default route interface(s)", count);
  for (int i = 0; i < count; ++i) snprintf(names[i], NL_IFNAME_SIZE, "%s", found[static_cast<size_t>(i)].c_str());
  return count;
}

int nl_event_affects_wan(const nlmsghdr *message) {
  if (!message) return -1;
  switch (message->nlmsg_type) {
  case RTM_NEWLINK:
  case RTM_DELLINK:
    return message->nlmsg_len >= NLMSG_HDRLEN + sizeof(ifinfomsg) ? 1 : -1;
  case RTM_NEWADDR:
  case RTM_DELADDR: {
    if (message->nlmsg_len < NLMSG_HDRLEN + sizeof(ifaddrmsg)) return -1;
    ifaddrmsg ifa;
    memcpy(&ifa, mnl_nlmsg_get_payload(message), sizeof ifa);
    return ifa.ifa_family == AF_INET ? 1 : 0;
  }
  case RTM_NEWROUTE:
  case RTM_DELROUTE: {
    route_info info;
    if (!parse_route(message, &info)) return -1;
    if (info.family != AF_INET && info.family != AF_INET6) return 0;
    if (info.dst_len != 0 || info.type != RTN_UNICAST) return 0;
    return table_is_wan_candidate(info.table) ? 1 : 0;
  }
  default:
    return 0;
  }
}

int nl_event_affects_wan_sample(int type, int family, int dst_len, int route_type, uint32_t table,
                                bool table_as_attribute) {
  nl_request req(static_cast<uint16_t>(type), 0);
  auto *rtm = req.put_header<rtmsg>();
  rtm->rtm_family = static_cast<unsigned char>(family);
  rtm->rtm_dst_len = static_cast<unsigned char>(dst_len);
  rtm->rtm_type = static_cast<unsigned char>(route_type);
  if (table_as_attribute) {
    rtm->rtm_table = RT_TABLE_UNSPEC;
    mnl_attr_put_u32(req.nlh, RTA_TABLE, table);
  } else {
    rtm->rtm_table = static_cast<unsigned char>(table);
  }
  return nl_event_affects_wan(req.nlh);
}

int nl_dellink_ifname(const nlmsghdr *message, char name[NL_IFNAME_SIZE]) {
  if (!message || !name) return -1;
  name[0] = '\0';
  if (message->nlmsg_type != RTM_DELLINK) return 0;
  if (message->nlmsg_len < NLMSG_HDRLEN + sizeof(ifinfomsg)) return -1;
  int result = 0;
  // A broken attribute list ends the search: whatever came before it counts.
  walk_attributes(message, sizeof(ifinfomsg), [&](const nlattr *attr) {
    if (mnl_attr_get_type(attr) != IFLA_IFNAME) return true;
    const char *payload = static_cast<const char *>(mnl_attr_get_payload(attr));
    size_t plen = mnl_attr_get_payload_len(attr);
    size_t len = strnlen(payload, plen);
    if (len == plen || len == 0 || len >= NL_IFNAME_SIZE) {
      result = -1;
    } else {
      memcpy(name, payload, len);
      name[len] = '\0';
      result = 1;
    }
    return false;
  });
  return result;
}

int nl_route_monitor_drain(int fd, bool *link_deleted) {
  std::vector<char> buffer(kReceiveBufferSize);
  int result = 0;
  for (int i = 0; i < kMonitorReadsMax; ++i) {
    ssize_t n = 0;
    uint32_t sender = 0;
    if (!receive_datagram(fd, buffer, &n, &sender, MSG_DONTWAIT)) {
      if (errno == EMSGSIZE) {
        result = 2;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
      if (errno == ENOBUFS) return 2;
      return -1;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (sender != 0) continue; // not from the kernel
    int len = static_cast<int>(n);
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer.data());
    for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type == NLMSG_OVERRUN) {
        result = 2;
        continue;
      }
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < kNlmsgErrorMin) {
          result = 2;
          continue;
        }
        nlmsgerr err;
        memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
        if (err.error != 0) result = 2;
        continue;
      }
      int verdict = nl_event_affects_wan(nlh);
      if (verdict < 0) {
        result = 2;
        continue;
      }
      if (verdict == 1 && result != 2) result = 1;
      if (nlh->nlmsg_type == RTM_DELLINK) {
        char name[NL_IFNAME_SIZE];
        int found = nl_dellink_ifname(nlh, name);
        if (found < 0) result = 2;
        if (found == 1 && link_deleted) *link_deleted = true;
      }
    }
    if (len != 0) result = 2;
  }
  return result;
}

int nft_monitor_read_events(int fd) {
  std::vector<char> buffer(kReceiveBufferSize);
  bool read_any = false;
  for (int i = 0; i < kMonitorReadsMax; ++i) {
    ssize_t n = 0;
    if (!receive_datagram(fd, buffer, &n, nullptr, MSG_DONTWAIT)) {
      if (errno == EMSGSIZE) return 2;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return read_any ? 1 : 0;
      if (errno == ENOBUFS) return 2;
      return -1;
    }
    if (n == 0) {
      errno = ENOTCONN;
      return -1;
    }
    read_any = true;
    int len = static_cast<int>(n);
    const auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer.data());
    for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len))
      if (nlh->nlmsg_type == NLMSG_OVERRUN) return 2;
  }
  return 2;
}
