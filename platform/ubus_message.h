// Bus messages: the 8-byte header (version, type, BE seq, BE peer) and one
// message blob of attributes; message types, attribute ids, status codes and
// their texts, and the attribute table a receiver reads out of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/blob.h"

enum ubus_msg_type : uint8_t {
  UBUS_MSG_HELLO = 0,
  UBUS_MSG_STATUS = 1,
  UBUS_MSG_DATA = 2,
  UBUS_MSG_PING = 3,
  UBUS_MSG_LOOKUP = 4,
  UBUS_MSG_INVOKE = 5,
  UBUS_MSG_ADD_OBJECT = 6,
  UBUS_MSG_REMOVE_OBJECT = 7,
  UBUS_MSG_SUBSCRIBE = 8,
  UBUS_MSG_UNSUBSCRIBE = 9,
  UBUS_MSG_NOTIFY = 10,
  UBUS_MSG_MONITOR = 11,
};

enum ubus_msg_attr : unsigned {
  UBUS_ATTR_UNSPEC = 0,
  UBUS_ATTR_STATUS = 1,
  UBUS_ATTR_OBJPATH = 2,
  UBUS_ATTR_OBJID = 3,
  UBUS_ATTR_METHOD = 4,
  UBUS_ATTR_OBJTYPE = 5,
  UBUS_ATTR_SIGNATURE = 6,
  UBUS_ATTR_DATA = 7,
  UBUS_ATTR_TARGET = 8,
  UBUS_ATTR_ACTIVE = 9,
  UBUS_ATTR_NO_REPLY = 10,
  UBUS_ATTR_SUBSCRIBERS = 11,
  UBUS_ATTR_USER = 12,
  UBUS_ATTR_GROUP = 13,
  UBUS_ATTR_MAX = 14,
};

enum ubus_msg_status : int {
  UBUS_STATUS_OK = 0,
  UBUS_STATUS_INVALID_COMMAND = 1,
  UBUS_STATUS_INVALID_ARGUMENT = 2,
  UBUS_STATUS_METHOD_NOT_FOUND = 3,
  UBUS_STATUS_NOT_FOUND = 4,
  UBUS_STATUS_NO_DATA = 5,
  UBUS_STATUS_PERMISSION_DENIED = 6,
  UBUS_STATUS_TIMEOUT = 7,
  UBUS_STATUS_NOT_SUPPORTED = 8,
  UBUS_STATUS_UNKNOWN_ERROR = 9,
  UBUS_STATUS_CONNECTION_FAILED = 10,
  UBUS_STATUS_NO_MEMORY = 11,
  UBUS_STATUS_PARSE_ERROR = 12,
  UBUS_STATUS_SYSTEM_ERROR = 13,
};

constexpr size_t UBUS_MSG_HDR_LEN = 8;
// Largest message blob (its own 4-byte header counted, the 8-byte message
// header not).
constexpr size_t UBUS_MAX_MSGLEN = 1048576;
// Object, type and client ids below this are never handed out (1..3 are the
// broker's own objects).
constexpr uint32_t UBUS_ID_MIN = 1024;
constexpr uint32_t UBUS_SYSTEM_OBJECT_EVENT = 1;
constexpr uint32_t UBUS_SYSTEM_OBJECT_ACL = 2;
constexpr uint32_t UBUS_SYSTEM_OBJECT_MONITOR = 3;

struct ubus_msghdr {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
};

// The text the platform's tools print for a status; "Unknown error: N" for
// codes outside 0..13 (kept in a per-thread buffer).
const char *ubus_strerror(int status);

void ubus_msghdr_encode(const ubus_msghdr &hdr, uint8_t out[UBUS_MSG_HDR_LEN]);
ubus_msghdr ubus_msghdr_decode(const uint8_t in[UBUS_MSG_HDR_LEN]);

// One whole message as it travels: header and message blob (the blob's own
// header word first). `fd` is an attached descriptor owned by the message
// (-1 for none); the owner closes it unless it hands it on.
struct ubus_msg {
  ubus_msghdr hdr;
  std::vector<uint8_t> blob{0, 0, 0, 4};
  int fd = -1;

  ubus_msg() = default;
  ubus_msg(const ubus_msg &) = delete;
  ubus_msg &operator=(const ubus_msg &) = delete;
  ubus_msg(ubus_msg &&o) noexcept;
  ubus_msg &operator=(ubus_msg &&o) noexcept;
  ~ubus_msg();

  const blob_attr *root() const { return blob_at(blob.data()); }
  // Gives up the attached descriptor to the caller.
  int take_fd() {
    int fd_out = fd;
    fd = -1;
    return fd_out;
  }
  void close_fd();
};

// The attributes of a message blob, by id; the last of a repeated id wins and
// an attribute of the wrong size counts as absent (STATUS, OBJID, OBJTYPE,
// TARGET exactly 4 bytes; strings NUL-terminated; ACTIVE and NO_REPLY 1 byte).
// Ids from UBUS_ATTR_MAX on are ignored.
struct ubus_msg_attrs {
  const blob_attr *tb[UBUS_ATTR_MAX] = {};

  const blob_attr *operator[](unsigned id) const { return id < UBUS_ATTR_MAX ? tb[id] : nullptr; }
  bool has(unsigned id) const { return (*this)[id] != nullptr; }
  uint32_t u32(unsigned id) const { return tb[id] ? blob_get_u32(tb[id]) : 0; }
  const char *str(unsigned id) const { return tb[id] ? blob_get_string(tb[id]) : nullptr; }
};
ubus_msg_attrs ubus_msg_parse(const blob_attr *root);
inline ubus_msg_attrs ubus_msg_parse(const ubus_msg &m) { return ubus_msg_parse(m.root()); }

// Builds a message from a message blob made with blob_buf (root id 0).
// False when the blob failed or exceeds UBUS_MAX_MSGLEN.
bool ubus_msg_build(ubus_msg *m, const ubus_msghdr &hdr, const blob_buf &b);
// The wire bytes of a message: header followed by the blob.
std::vector<uint8_t> ubus_msg_wire(const ubus_msg &m);
