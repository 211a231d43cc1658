// The netlink event monitors' socket (see netlink_monitor_socket.h).
#include "daemon/netlink_monitor_socket.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"

namespace {

constexpr int kRcvBuf = 262144;

int fail_closing(int fd) {
  int e = errno;
  close(fd);
  errno = e ? e : EIO;
  return -1;
}

}  // namespace

int netlink_monitor_socket_open(uloop_fd *slot, const netlink_monitor_socket &how) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, how.protocol);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail_closing(fd);
  int size = kRcvBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    logger_log(how.rcvbuf_log_level, "netlink_utils", "Failed to enlarge %s monitor receive buffer: %s", how.name,
               strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = how.groups;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return fail_closing(fd);
  *slot = uloop_fd{};
  slot->fd = fd;
  slot->cb = how.cb;
  if (uloop_fd_add(slot, ULOOP_READ) != 0) {
    *slot = uloop_fd{};
    return fail_closing(fd);
  }
  return 0;
}

int netlink_monitor_socket_membership(int fd, unsigned group, bool member) {
  return setsockopt(fd, SOL_NETLINK, member ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
}

void netlink_monitor_socket_close(uloop_fd *slot) {
  if (slot->registered) uloop_fd_delete(slot);
  if (slot->fd >= 0) close(slot->fd);
  *slot = uloop_fd{};
}
