// Bus message header, attribute table and status texts.
#include "platform/ubus_message.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

const char *ubus_strerror(int status) {
  static const char *const texts[] = {
      "Success",
      "Invalid command",
      "Invalid argument",
      "Method not found",
      "Not found",
      "No response",
      "Permission denied",
      "Request timed out",
      "Operation not supported",
      "Unknown error",
      "Connection failed",
      "Out of memory",
      "Parsing message data failed",
      "System error",
  };
  if (status >= 0 && status < static_cast<int>(sizeof texts / sizeof texts[0])) return texts[status];
  thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown error: %d", status);
  return unknown;
}

void ubus_msghdr_encode(const ubus_msghdr &hdr, uint8_t out[UBUS_MSG_HDR_LEN]) {
  out[0] = hdr.version;
  out[1] = hdr.type;
  blob_put_be16(out + 2, hdr.seq);
  blob_put_be32(out + 4, hdr.peer);
}

ubus_msghdr ubus_msghdr_decode(const uint8_t in[UBUS_MSG_HDR_LEN]) {
  ubus_msghdr hdr;
  hdr.version = in[0];
  hdr.type = in[1];
  hdr.seq = blob_be16(in + 2);
  hdr.peer = blob_be32(in + 4);
  return hdr;
}

ubus_msg::ubus_msg(ubus_msg &&o) noexcept : hdr(o.hdr), blob(std::move(o.blob)), fd(o.fd) { o.fd = -1; }

ubus_msg &ubus_msg::operator=(ubus_msg &&o) noexcept {
  if (this != &o) {
    close_fd();
    hdr = o.hdr;
    blob = std::move(o.blob);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

ubus_msg::~ubus_msg() { close_fd(); }

void ubus_msg::close_fd() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

bool attr_size_ok(unsigned id, const blob_attr *a) {
  switch (id) {
    case UBUS_ATTR_STATUS:
    case UBUS_ATTR_OBJID:
    case UBUS_ATTR_OBJTYPE:
    case UBUS_ATTR_TARGET:
      return blob_len(a) == 4;
    case UBUS_ATTR_ACTIVE:
    case UBUS_ATTR_NO_REPLY:
      return blob_len(a) == 1;
    case UBUS_ATTR_OBJPATH:
    case UBUS_ATTR_METHOD:
    case UBUS_ATTR_USER:
    case UBUS_ATTR_GROUP:
      return blob_len(a) >= 1 && blob_data(a)[blob_len(a) - 1] == 0;
    case UBUS_ATTR_SIGNATURE:
    case UBUS_ATTR_DATA:
    case UBUS_ATTR_SUBSCRIBERS:
      return true;
    default:
      return false;
  }
}

} // namespace

ubus_msg_attrs ubus_msg_parse(const blob_attr *root) {
  ubus_msg_attrs out;
  if (!root) return out;
  for (const blob_attr *a : blob_children(root)) {
    unsigned id = blob_id(a);
    if (id == UBUS_ATTR_UNSPEC || id >= UBUS_ATTR_MAX) continue;
    // A malformed repeat does not erase an earlier good one: it is absent.
    if (attr_size_ok(id, a)) out.tb[id] = a;
  }
  return out;
}

bool ubus_msg_build(ubus_msg *m, const ubus_msghdr &hdr, const blob_buf &b) {
  if (b.failed || b.buf.size() < BLOB_ATTR_HDR_LEN || b.buf.size() > UBUS_MAX_MSGLEN) return false;
  m->close_fd();
  m->hdr = hdr;
  m->blob = b.buf;
  return true;
}

std::vector<uint8_t> ubus_msg_wire(const ubus_msg &m) {
  std::vector<uint8_t> out(UBUS_MSG_HDR_LEN + m.blob.size());
  ubus_msghdr_encode(m.hdr, out.data());
  std::copy(m.blob.begin(), m.blob.end(), out.begin() + UBUS_MSG_HDR_LEN);
  return out;
}
