// The test broker (tests/doubles/ubusd) spoken to byte by byte: greeting,
// PING, LOOKUP, ADD/REMOVE_OBJECT, INVOKE routing and reply forwarding, the
// size limit and hostile frames.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/blobmsg.h"
#include "ubus_test_util.h"

namespace {

// Builds "ver type seq peer L attrs..." from a message blob payload in hex.
std::vector<uint8_t> msg(uint8_t type, uint16_t seq, uint32_t peer, const std::string &payload_hex) {
  std::vector<uint8_t> payload = ubus_test_hex(payload_hex);
  std::vector<uint8_t> out(12);
  out[1] = type;
  blob_put_be16(&out[2], seq);
  blob_put_be32(&out[4], peer);
  blob_put_be32(&out[8], static_cast<uint32_t>(4 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string u32hex(uint32_t v) {
  uint8_t b[4];
  blob_put_be32(b, v);
  return ubus_test_tohex(std::vector<uint8_t>(b, b + 4));
}

std::string path_attr(const std::string &path) {
  blob_buf b;
  blob_put_string(&b, 2, path.c_str());
  return ubus_test_tohex(std::vector<uint8_t>(b.buf.begin() + 4, b.buf.end()));
}

const char *kSig = "06 00 00 10 82 00 00 0c 00 04 70 69 6e 67 00 00";

struct session {
  ubus_test_raw raw;
  uint32_t id = 0;
  uint16_t seq = 0;
  explicit session(const std::string &sock) : raw(sock) {
    ubus_msg hello;
    if (raw.recv(&hello)) id = hello.hdr.peer;
  }
  // Sends a request and collects replies up to and including its STATUS.
  std::vector<ubus_msg> request(uint8_t type, uint32_t peer, const std::string &payload, int *status) {
    std::vector<ubus_msg> out;
    uint16_t s = ++seq;
    raw.send_bytes(msg(type, s, peer, payload));
    *status = -1;
    for (;;) {
      ubus_msg m;
      if (!raw.recv(&m)) break;
      if (m.hdr.seq != s) continue;
      if (m.hdr.type == UBUS_MSG_STATUS) {
        *status = static_cast<int>(ubus_msg_parse(m).u32(UBUS_ATTR_STATUS));
        out.push_back(std::move(m));
        break;
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  uint32_t add(const std::string &path, const std::string &extra = kSig) {
    int status;
    auto replies = request(UBUS_MSG_ADD_OBJECT, 0, (path.empty() ? "" : path_attr(path)) + extra, &status);
    if (status != 0 || replies.empty()) return 0;
    return ubus_msg_parse(replies[0]).u32(UBUS_ATTR_OBJID);
  }
  std::vector<std::string> lookup(const std::string *path, int *status) {
    std::vector<std::string> paths;
    for (const ubus_msg &m : request(UBUS_MSG_LOOKUP, 0, path ? path_attr(*path) : "", status)) {
      if (m.hdr.type == UBUS_MSG_DATA) paths.push_back(ubus_msg_parse(m).str(UBUS_ATTR_OBJPATH));
    }
    return paths;
  }
};

class UbusBroker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.start()); }
  ubus_test_broker broker;
};

} // namespace

TEST_F(UbusBroker, GreetsWithHelloAndEchoesPing) {
  ubus_test_raw raw(broker.sock);
  ubus_msg hello;
  ASSERT_TRUE(raw.recv(&hello));
  std::vector<uint8_t> wire = ubus_msg_wire(hello);
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_EQ(ubus_test_tohex(std::vector<uint8_t>(wire.begin(), wire.begin() + 4)), "00 00 00 00");
  EXPECT_EQ(ubus_test_tohex(std::vector<uint8_t>(wire.begin() + 8, wire.end())), "00 00 00 04");
  EXPECT_GE(hello.hdr.peer, UBUS_ID_MIN);

  raw.send_bytes(ubus_test_hex("00 03 00 04 00 00 00 00 00 00 00 04"));
  EXPECT_EQ(raw.recv_hex(), "00 02 00 04 00 00 00 00 00 00 00 04");
  EXPECT_EQ(raw.recv_hex(), "00 01 00 04 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");

  // Unknown types and a client's HELLO get "invalid command".
  raw.send_bytes(ubus_test_hex("00 00 00 05 00 00 00 00 00 00 00 04"));
  EXPECT_EQ(raw.recv_hex(), "00 01 00 05 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 01");
  raw.send_bytes(ubus_test_hex("00 63 00 06 00 00 00 00 00 00 00 04"));
  EXPECT_EQ(raw.recv_hex(), "00 01 00 06 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 01");
}

TEST_F(UbusBroker, LookupOrderPrefixAndErrors) {
  session s(broker.sock);
  ASSERT_NE(s.id, 0u);
  for (const char *p : {"zeta", "alpha.b", "a/b", "Alpha", "test", "alpha", "n1 2", "alpha-x"}) ASSERT_NE(s.add(p), 0u) << p;
  ASSERT_NE(s.add("untyped", ""), 0u); // no signature: never listed
  int status;
  s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("") + kSig, &status); // an empty path is a path too
  ASSERT_EQ(status, 0);

  std::vector<std::string> all = s.lookup(nullptr, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(all, (std::vector<std::string>{"", "Alpha", "a/b", "alpha", "alpha-x", "alpha.b", "n1 2", "test", "zeta"}));

  struct {
    std::string path;
    int status;
    std::vector<std::string> found;
  } cases[] = {
      {"alpha*", 0, {"alpha", "alpha-x", "alpha.b"}},
      {"al*a", 4, {}},
      {"test", 0, {"test"}},
      {"nothere", 4, {}},
      {"nothere*", 4, {}},
      {"untyped", 4, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(s.lookup(&c.path, &status), c.found) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
  }
  // An empty OBJPATH is an invalid argument; one without its NUL is absent,
  // which lists everything.
  s.request(UBUS_MSG_LOOKUP, 0, "02 00 00 05 00 00 00 00", &status);
  EXPECT_EQ(status, 2);
  auto replies = s.request(UBUS_MSG_LOOKUP, 0, "02 00 00 08 74 65 73 74", &status);
  EXPECT_EQ(replies.size(), all.size() + 1);

  // A LOOKUP DATA carries path, id, type and the registered signature bytes.
  std::string test = "test";
  replies = s.request(UBUS_MSG_LOOKUP, 0, path_attr(test), &status);
  ASSERT_EQ(replies.size(), 2u);
  std::string data = ubus_test_tohex(replies[0].blob);
  EXPECT_NE(data.find(std::string(ubus_test_tohex(ubus_test_hex(kSig)))), std::string::npos);
}

TEST_F(UbusBroker, AddAndRemoveObjectReplies) {
  session s(broker.sock), other(broker.sock);
  int status;
  auto replies = s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("obj") + kSig, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(replies.size(), 2u);
  ubus_msg_attrs a = ubus_msg_parse(replies[0]);
  uint32_t id = a.u32(UBUS_ATTR_OBJID), type = a.u32(UBUS_ATTR_OBJTYPE);
  EXPECT_GE(id, UBUS_ID_MIN);
  EXPECT_GE(type, UBUS_ID_MIN);

  // Duplicate path: 2 alone. Type reuse: OBJID only. Unknown type: OBJID only
  // and never listed. A bad signature entry (no name): untyped.
  replies = s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("obj") + kSig, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(replies.size(), 1u);
  replies = s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("obj2") + "05 00 00 08 " + u32hex(type), &status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(ubus_msg_parse(replies[0]).has(UBUS_ATTR_OBJTYPE));
  uint32_t id2 = ubus_msg_parse(replies[0]).u32(UBUS_ATTR_OBJID);
  replies = s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("obj3") + "05 00 00 08 00 00 00 01", &status);
  EXPECT_FALSE(ubus_msg_parse(replies[0]).has(UBUS_ATTR_OBJTYPE));
  replies = s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("obj4") + "06 00 00 0c 82 00 00 08 00 00 00 00", &status);
  EXPECT_FALSE(ubus_msg_parse(replies[0]).has(UBUS_ATTR_OBJTYPE));
  std::string pattern = "obj*";
  EXPECT_EQ(s.lookup(&pattern, &status), (std::vector<std::string>{"obj", "obj2"}));

  // REMOVE: missing id 2, unknown 4, not the owner 6; the type is freed with
  // its last object.
  other.request(UBUS_MSG_REMOVE_OBJECT, 0, "", &status);
  EXPECT_EQ(status, 2);
  other.request(UBUS_MSG_REMOVE_OBJECT, 0, "03 00 00 08 00 00 00 07", &status);
  EXPECT_EQ(status, 4);
  other.request(UBUS_MSG_REMOVE_OBJECT, 0, "03 00 00 08 " + u32hex(id), &status);
  EXPECT_EQ(status, 6);
  replies = s.request(UBUS_MSG_REMOVE_OBJECT, 0, "03 00 00 08 " + u32hex(id), &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(ubus_msg_parse(replies[0]).has(UBUS_ATTR_OBJTYPE));
  replies = s.request(UBUS_MSG_REMOVE_OBJECT, 0, "03 00 00 08 " + u32hex(id2), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ubus_test_tohex(replies[0].blob),
            "00 00 00 14 03 00 00 08 " + u32hex(id2) + " 05 00 00 08 " + u32hex(type));
  s.request(UBUS_MSG_REMOVE_OBJECT, 0, "03 00 00 08 " + u32hex(id2), &status);
  EXPECT_EQ(status, 4);
}

TEST_F(UbusBroker, RoutesInvokesAndForwardsOnlyValidReplies) {
  session owner(broker.sock), caller(broker.sock);
  uint32_t obj = owner.add("demo");
  ASSERT_NE(obj, 0u);

  int status;
  caller.request(UBUS_MSG_INVOKE, obj, "03 00 00 08 " + u32hex(obj), &status);
  EXPECT_EQ(status, 2); // no METHOD
  caller.request(UBUS_MSG_INVOKE, 0x4242, "03 00 00 07 00 00 42 42 04 00 00 08 61 62 63 00", &status);
  EXPECT_EQ(status, 2); // 3-byte OBJID
  caller.request(UBUS_MSG_INVOKE, 0x4242, "03 00 00 08 00 00 42 42 04 00 00 08 61 62 63 00", &status);
  EXPECT_EQ(status, 4);

  // Forwarded with the caller's id as peer, USER/GROUP added, DATA copied.
  std::string method = "04 00 00 0a 68 65 6c 6c 6f 00 00 00";
  std::string data = "07 00 00 10 85 00 00 0c 00 01 61 00 00 00 00 05";
  caller.raw.send_bytes(msg(UBUS_MSG_INVOKE, 9, obj, "03 00 00 08 " + u32hex(obj) + " " + method + " " + data));
  ubus_msg fwd;
  ASSERT_TRUE(owner.raw.recv(&fwd));
  EXPECT_EQ(ubus_test_tohex(ubus_msg_wire(fwd)),
            ubus_test_tohex(msg(UBUS_MSG_INVOKE, 9, caller.id,
                                "03 00 00 08 " + u32hex(obj) + " " + method +
                                    " 0c 00 00 09 72 6f 6f 74 00 00 00 00 0d 00 00 09 72 6f 6f 74 00 00 00 00 " + data)));

  // Replies that must be dropped: no OBJID, DATA without DATA attribute,
  // another object's id, a caller that does not exist. Then the real ones.
  std::string objid = "03 00 00 08 " + u32hex(obj);
  owner.raw.send_bytes(msg(UBUS_MSG_STATUS, 9, caller.id, "01 00 00 08 00 00 00 00"));
  owner.raw.send_bytes(msg(UBUS_MSG_DATA, 9, caller.id, objid));
  owner.raw.send_bytes(msg(UBUS_MSG_STATUS, 9, caller.id, "01 00 00 08 00 00 00 00 03 00 00 08 00 00 00 09"));
  owner.raw.send_bytes(msg(UBUS_MSG_STATUS, 9, 0x7777, "01 00 00 08 00 00 00 00 " + objid));
  owner.raw.send_bytes(msg(UBUS_MSG_DATA, 9, caller.id, objid + " " + data));
  owner.raw.send_bytes(msg(UBUS_MSG_STATUS, 9, caller.id, "01 00 00 08 00 00 00 03 " + objid));
  EXPECT_EQ(caller.raw.recv_hex(), ubus_test_tohex(msg(UBUS_MSG_DATA, 9, obj, objid + " " + data)));
  EXPECT_EQ(caller.raw.recv_hex(), ubus_test_tohex(msg(UBUS_MSG_STATUS, 9, obj, "01 00 00 08 00 00 00 03 " + objid)));
  EXPECT_EQ(caller.raw.recv_hex(200), "");
}

TEST_F(UbusBroker, DescriptorsTravelOnInvokeAndStatusOnly) {
  session owner(broker.sock), caller(broker.sock);
  uint32_t obj = owner.add("fds");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string objid = "03 00 00 08 " + u32hex(obj);
  caller.raw.send_bytes(msg(UBUS_MSG_INVOKE, 3, obj, objid + " 04 00 00 08 66 64 73 00 07 00 00 04"), p[0]);
  ubus_msg fwd;
  ASSERT_TRUE(owner.raw.recv(&fwd));
  ASSERT_GE(fwd.fd, 0);
  ASSERT_EQ(write(p[1], "i", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fwd.fd, &c, 1), 1);
  EXPECT_EQ(c, 'i');

  // A descriptor on DATA is dropped; on the STATUS it reaches the caller.
  owner.raw.send_bytes(msg(UBUS_MSG_DATA, 3, caller.id, objid + " 07 00 00 04"), p[1]);
  owner.raw.send_bytes(msg(UBUS_MSG_STATUS, 3, caller.id, "01 00 00 08 00 00 00 00 " + objid), p[1]);
  ubus_msg data, status;
  ASSERT_TRUE(caller.raw.recv(&data));
  ASSERT_TRUE(caller.raw.recv(&status));
  EXPECT_EQ(data.fd, -1);
  ASSERT_GE(status.fd, 0);
  ASSERT_EQ(write(status.fd, "s", 1), 1);
  EXPECT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 's');
  close(p[0]);
  close(p[1]);
}

TEST_F(UbusBroker, SizeLimitAndHostileFrames) {
  {
    // L = 1 MiB exactly is echoed.
    session s(broker.sock);
    std::vector<uint8_t> big(12 + 1048576 - 4, 0);
    big[1] = UBUS_MSG_PING;
    blob_put_be16(&big[2], 1);
    blob_put_be32(&big[8], 1048576);
    ASSERT_TRUE(s.raw.send_bytes(big));
    ubus_msg echo;
    ASSERT_TRUE(s.raw.recv(&echo, 5000));
    EXPECT_EQ(echo.hdr.type, UBUS_MSG_DATA);
    EXPECT_EQ(echo.blob.size(), 1048576u);
  }
  const char *fatal[] = {
      "00 03 00 01 00 00 00 00 00 10 00 04", // L = 1 MiB + 4
      "00 03 00 01 00 00 00 00 00 00 00 02", // L < 4
  };
  for (const char *head : fatal) {
    session s(broker.sock);
    s.raw.send_bytes(ubus_test_hex(head));
    ubus_msg m;
    bool eof = false;
    EXPECT_FALSE(s.raw.recv(&m, 3000, &eof)) << head;
    EXPECT_TRUE(eof) << head;
  }
  // Garbage attributes inside a well-framed message get a status, and the
  // broker keeps serving.
  session s(broker.sock);
  int status;
  s.request(UBUS_MSG_INVOKE, 0, "03 00 00 ff 00 00 00 01", &status);
  EXPECT_EQ(status, 2);
  s.request(UBUS_MSG_ADD_OBJECT, 0, "02 00 00 02 06 00 00 fc", &status);
  EXPECT_EQ(status, 0);
  std::string all_path = "x*";
  s.lookup(&all_path, &status);
  EXPECT_EQ(status, 4);
}

TEST_F(UbusBroker, DisconnectRemovesTheClientsObjects) {
  session watcher(broker.sock);
  {
    session owner(broker.sock);
    ASSERT_NE(owner.add("gone.a"), 0u);
    ASSERT_NE(owner.add("gone.b"), 0u);
    int status;
    std::string p = "gone*";
    EXPECT_EQ(watcher.lookup(&p, &status).size(), 2u);
  }
  std::string p = "gone*";
  int status = 0;
  for (int i = 0; i < 100 && status != 4; i++) {
    watcher.lookup(&p, &status);
    if (status != 4) usleep(10000);
  }
  EXPECT_EQ(status, 4);
  // The path is free again.
  session again(broker.sock);
  EXPECT_NE(again.add("gone.a"), 0u);

  // A call pending on an owner that goes away is never answered.
  uint32_t obj;
  {
    session owner(broker.sock);
    obj = owner.add("leaving");
    watcher.raw.send_bytes(msg(UBUS_MSG_INVOKE, 77, obj,
                               "03 00 00 08 " + u32hex(obj) + " 04 00 00 08 61 62 63 00 07 00 00 04"));
    ubus_msg fwd;
    ASSERT_TRUE(owner.raw.recv(&fwd));
  }
  EXPECT_EQ(watcher.raw.recv_hex(300), "");
}

TEST_F(UbusBroker, ClientsWithoutRootGetTheAclAnswers) {
  session owner(broker.sock);
  ASSERT_NE(owner.add("guarded"), 0u);
  // 1: the nobody user; 2: a uid without a passwd entry. Both must reach
  // the socket in the private directory.
  ASSERT_EQ(chmod(broker.dir.path.c_str(), 0755), 0);
  for (uid_t uid : {65534u, 54321u}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(uid == 65534u ? 65534u : 54321u) != 0 || setuid(uid) != 0) _exit(99);
      session s(broker.sock);
      if (uid == 54321u) _exit(s.id == 0 ? 0 : 1); // closed before HELLO
      if (s.id == 0) _exit(2);
      int status;
      if (!s.lookup(nullptr, &status).empty() || status != 0) _exit(3);
      s.request(UBUS_MSG_ADD_OBJECT, 0, path_attr("mine") + kSig, &status);
      if (status != 2) _exit(4);
      std::string g = "guarded";
      auto found = s.lookup(&g, &status);
      if (!found.empty() || status != 0) _exit(5);
      _exit(0);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "uid " << uid;
  }
}
