// Framed message I/O with descriptor passing on the bus socket.
#include "platform/ubus_socket.h"

#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr size_t kHeadLen = UBUS_MSG_HDR_LEN + BLOB_ATTR_HDR_LEN;
constexpr size_t kMaxFdsPerRead = 8;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

ssize_t ubus_recv_with_fd(int sock, void *buf, size_t len, int *fd_out) {
  union {
    char buf[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  iovec iov{buf, len};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.buf;
  mh.msg_controllen = sizeof control.buf;
  ssize_t n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return n;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t bytes = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
    size_t count = bytes / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (fd_out && *fd_out < 0)
        *fd_out = fd;
      else
        close(fd);
    }
  }
  return n;
}

void ubus_frame_reader::reset() {
  got_ = 0;
  total_ = 0;
  body_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ubus_read_result ubus_frame_reader::read(int sock, ubus_msg *out) {
  for (;;) {
    if (got_ < kHeadLen) {
      ssize_t n = ubus_recv_with_fd(sock, head_ + got_, kHeadLen - got_, &fd_);
      if (n == 0) return UBUS_READ_EOF;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return UBUS_READ_AGAIN;
        return UBUS_READ_ERROR;
      }
      got_ += static_cast<size_t>(n);
      if (got_ < kHeadLen) continue;
      size_t raw = blob_be32(head_ + UBUS_MSG_HDR_LEN) & BLOB_ATTR_LEN_MASK;
      if (raw < BLOB_ATTR_HDR_LEN || blob_pad(raw) > UBUS_MAX_MSGLEN) return UBUS_READ_ERROR;
      total_ = UBUS_MSG_HDR_LEN + raw;
      body_.assign(head_ + UBUS_MSG_HDR_LEN, head_ + kHeadLen);
      body_.resize(raw);
    }
    if (got_ < total_) {
      // A descriptor belongs with the header read; one arriving mid-body is
      // not ours to keep.
      int stray = -1;
      ssize_t n = ubus_recv_with_fd(sock, body_.data() + (got_ - UBUS_MSG_HDR_LEN), total_ - got_, &stray);
      if (stray >= 0) close(stray);
      if (n == 0) return UBUS_READ_EOF;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return UBUS_READ_AGAIN;
        return UBUS_READ_ERROR;
      }
      got_ += static_cast<size_t>(n);
      if (got_ < total_) continue;
    }
    out->close_fd();
    out->hdr = ubus_msghdr_decode(head_);
    out->blob = std::move(body_);
    out->fd = fd_;
    fd_ = -1;
    body_.clear();
    got_ = 0;
    total_ = 0;
    return UBUS_READ_MESSAGE;
  }
}

ssize_t ubus_send_some(int sock, const std::vector<uint8_t> &wire, size_t offset, int fd) {
  while (offset < wire.size()) {
    iovec iov{const_cast<uint8_t *>(wire.data()) + offset, wire.size() - offset};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    union {
      char buf[CMSG_SPACE(sizeof(int))];
      cmsghdr align;
    } control;
    if (offset == 0 && fd >= 0) {
      memset(&control, 0, sizeof control);
      mh.msg_control = control.buf;
      mh.msg_controllen = sizeof control.buf;
      cmsghdr *c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return static_cast<ssize_t>(offset);
      return -1;
    }
    offset += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(offset);
}

int64_t ubus_deadline_ns(int timeout_ms) { return now_ns() + int64_t{timeout_ms} * 1000000; }

int ubus_wait_left_ms(int64_t deadline_ns) {
  const int64_t left = deadline_ns - now_ns();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int ubus_send_all(int sock, const ubus_msg &m, int fd, int timeout_ms) {
  std::vector<uint8_t> wire = ubus_msg_wire(m);
  int64_t deadline = timeout_ms < 0 ? -1 : ubus_deadline_ns(timeout_ms);
  size_t offset = 0;
  for (;;) {
    ssize_t n = ubus_send_some(sock, wire, offset, fd);
    if (n < 0) return -1;
    offset = static_cast<size_t>(n);
    if (offset == wire.size()) return 0;
    int wait = -1;
    if (deadline >= 0) {
      wait = ubus_wait_left_ms(deadline);
      if (wait == 0) return -1;
    }
    pollfd p{sock, POLLOUT, 0};
    int rc = poll(&p, 1, wait);
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  }
}
