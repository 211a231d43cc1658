// Moving bus messages over the stream socket: exact-size framed reads (12
// bytes, then the rest of the blob) that pick up a descriptor passed with
// SCM_RIGHTS on the header read, and whole-message writes with an optional
// descriptor attached to the write that carries the message's first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ubus_message.h"

enum ubus_read_result {
  UBUS_READ_MESSAGE, // *out holds one whole message
  UBUS_READ_AGAIN,   // nothing complete yet (non-blocking socket)
  UBUS_READ_EOF,     // peer closed
  UBUS_READ_ERROR,   // socket error, or a header announcing an impossible length
};

// Reassembles messages from a non-blocking stream socket. Keeps a partial
// message between calls; at most one message completes per call.
class ubus_frame_reader {
 public:
  ubus_frame_reader() = default;
  ubus_frame_reader(const ubus_frame_reader &) = delete;
  ubus_frame_reader &operator=(const ubus_frame_reader &) = delete;
  ~ubus_frame_reader() { reset(); }

  ubus_read_result read(int sock, ubus_msg *out);
  // Drops a partial message (and a descriptor received with it).
  void reset();
  // True while a message has started but not completed.
  bool partial() const { return got_ > 0; }

 private:
  uint8_t head_[UBUS_MSG_HDR_LEN + BLOB_ATTR_HDR_LEN] = {};
  std::vector<uint8_t> body_;
  size_t got_ = 0;   // bytes of the current message read so far
  size_t total_ = 0; // header + blob length once the header is in
  int fd_ = -1;
};

// Receives into buf and keeps the first descriptor that arrives (closing any
// others); returns what recvmsg returned.
ssize_t ubus_recv_with_fd(int sock, void *buf, size_t len, int *fd_out);

// Writes a whole message, attaching `fd` (>= 0) to the first byte; the
// caller keeps its descriptor. Waits for the socket to drain up to
// timeout_ms when it would block (a negative time-out waits for ever).
// 0, or -1 on failure: then the message may be cut and the connection is no
// longer usable.
int ubus_send_all(int sock, const ubus_msg &m, int fd, int timeout_ms);

// The monotonic deadline of a bus wait `timeout_ms` from now (nanoseconds),
// and the milliseconds left until it, rounded up so that a poll of that
// length never ends before it: 0 only once it has passed.
int64_t ubus_deadline_ns(int timeout_ms);
int ubus_wait_left_ms(int64_t deadline_ns);

// Non-blocking variant for servers that queue output: writes from `offset`
// of the message's wire bytes as far as the socket takes them. Returns the
// new offset, or -1 on a socket error.
ssize_t ubus_send_some(int sock, const std::vector<uint8_t> &wire, size_t offset, int fd);
