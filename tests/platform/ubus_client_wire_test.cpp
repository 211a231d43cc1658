// The client against a scripted broker: its requests must equal the captured
// bytes of the platform's library, its replies as an object owner too, and
// replies must be matched by (seq, peer) whatever order they come in.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "platform/blobmsg_json.h"
#include "platform/ubus_client.h"
#include "ubus_test_util.h"

namespace {

const char *kSignature =
    "06 00 00 3c"
    "82 00 00 2c 00 05 68 65 6c 6c 6f 00"
    "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05"
    "85 00 00 10 00 03 6d 73 67 00 00 00 00 00 00 03"
    "82 00 00 0c 00 04 70 69 6e 67 00 00";
const char *kInvokeData =
    "07 00 00 24"
    "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05"
    "83 00 00 0f 00 03 6d 73 67 00 00 00 68 69 00 00";
const char *kReplyBody =
    "03 00 00 08 b3 cf 02 9a"
    "07 00 00 28 83 00 00 13 00 07 6d 65 73 73 61 67 65 00 00 00 68 69 00 00"
    "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05";

// A broker played by the test: it greets one client and then sends and
// checks bytes; replies may be written before the request they answer,
// since the client only reads them after sending.
struct scripted_broker {
  ubus_test_tmpdir dir;
  std::string path = dir.path + "/ubus.sock";
  int listen_fd = -1;
  int fd = -1;
  ubus_frame_reader reader;

  scripted_broker() {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listen_fd, 4);
  }
  ~scripted_broker() {
    if (fd >= 0) close(fd);
    close(listen_fd);
  }
  ubus_context_ptr connect(const char *hello_hex) {
    std::thread greeter([&] {
      fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      send(hello_hex);
    });
    ubus_context_ptr ctx(ubus_connect(path.c_str()));
    greeter.join();
    return ctx;
  }
  void send(const std::string &hex) {
    std::vector<uint8_t> bytes = ubus_test_hex(hex);
    ASSERT_EQ(ubus_send_some(fd, bytes, 0, -1), static_cast<ssize_t>(bytes.size()));
  }
  std::string next(int timeout_ms = 2000) {
    std::string out;
    ubus_msg m;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      ubus_read_result r = reader.read(fd, &m);
      if (r == UBUS_READ_MESSAGE) {
        out = ubus_test_tohex(ubus_msg_wire(m));
        break;
      }
      if (r != UBUS_READ_AGAIN || std::chrono::steady_clock::now() > end) break;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
    }
    return out;
  }
};

std::string hex(const std::string &s) { return ubus_test_tohex(ubus_test_hex(s)); }

// Lets the client handle what the broker sent, without a loop.
void pump(ubus_context *ctx, int rounds = 5) {
  for (int i = 0; i < rounds; i++) {
    pollfd p{ctx->sock.fd, POLLIN, 0};
    if (ctx->sock.fd < 0 || poll(&p, 1, 50) <= 0) continue;
    ubus_handle_event(ctx);
  }
}

const blobmsg_policy kHelloPolicy[] = {{"id", BLOBMSG_TYPE_INT32}, {"msg", BLOBMSG_TYPE_STRING}};

int hello_handler(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, const blob_attr *msg) {
  const blob_attr *tb[2];
  blobmsg_parse(kHelloPolicy, 2, tb, blob_data(msg), blob_len(msg));
  if (!tb[0] || !tb[1]) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "message", blobmsg_get_string(tb[1]));
  blobmsg_add_u32(&b, "id", blobmsg_get_u32(tb[0]));
  ubus_send_reply(ctx, req, b.head());
  return UBUS_STATUS_OK;
}

struct demo_object {
  ubus_method methods[2];
  ubus_object_type type;
  ubus_object obj;
  demo_object() {
    methods[0].name = "hello";
    methods[0].handler = hello_handler;
    methods[0].policy = kHelloPolicy;
    methods[0].n_policy = 2;
    methods[1].name = "ping";
    methods[1].handler = [](ubus_context *, ubus_object *, ubus_request_data *, const char *, const blob_attr *) -> int {
      return UBUS_STATUS_OK;
    };
    type.name = "demo";
    type.methods = methods;
    type.n_methods = 2;
    obj.name = "demo";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = 2;
  }
};

} // namespace

TEST(UbusClientWire, OwnerSequenceMatchesTheCaptures) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 0b 78 63 52 00 00 00 04");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->local_id, 0x0b786352u);

  // B: ADD_OBJECT and its reply.
  broker.send("00 02 00 01 00 00 00 00 00 00 00 14 03 00 00 08 b3 cf 02 9a 05 00 00 08 44 5d 77 ce"
              "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
  demo_object demo;
  ASSERT_EQ(ubus_add_object(ctx.get(), &demo.obj), UBUS_STATUS_OK);
  EXPECT_EQ(broker.next(), hex(std::string("00 06 00 01 00 00 00 00 00 00 00 4c"
                                           "02 00 00 09 64 65 6d 6f 00 00 00 00") +
                               kSignature));
  EXPECT_EQ(demo.obj.id, 0xb3cf029au);
  EXPECT_EQ(demo.type.id, 0x445d77ceu);

  // D2 -> D3: the forwarded call and the owner's DATA and STATUS.
  broker.send(std::string("00 05 00 02 97 36 97 bf 00 00 00 54"
                          "03 00 00 08 b3 cf 02 9a"
                          "04 00 00 0a 68 65 6c 6c 6f 00 00 00"
                          "0c 00 00 09 72 6f 6f 74 00 00 00 00"
                          "0d 00 00 09 72 6f 6f 74 00 00 00 00") +
              kInvokeData);
  pump(ctx.get());
  EXPECT_EQ(broker.next(), hex(std::string("00 02 00 02 97 36 97 bf 00 00 00 34") + kReplyBody));
  EXPECT_EQ(broker.next(), hex("00 01 00 02 97 36 97 bf 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 b3 cf 02 9a"));

  // E: REMOVE_OBJECT; the reply's OBJTYPE says the type is gone.
  broker.send("00 02 00 02 00 00 00 00 00 00 00 14 03 00 00 08 b3 cf 02 9a 05 00 00 08 44 5d 77 ce"
              "00 01 00 02 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
  ASSERT_EQ(ubus_remove_object(ctx.get(), &demo.obj), UBUS_STATUS_OK);
  EXPECT_EQ(broker.next(), hex("00 07 00 02 00 00 00 00 00 00 00 0c 03 00 00 08 b3 cf 02 9a"));
  EXPECT_EQ(demo.obj.id, 0u);
  EXPECT_EQ(demo.type.id, 0u);
}

TEST(UbusClientWire, CallerSequenceMatchesTheCaptures) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 97 36 97 bf 00 00 00 04");
  ASSERT_TRUE(ctx);

  // C: LOOKUP "demo".
  broker.send(std::string("00 02 00 01 00 00 00 00 00 00 00 5c"
                          "02 00 00 09 64 65 6d 6f 00 00 00 00"
                          "03 00 00 08 b3 cf 02 9a"
                          "05 00 00 08 44 5d 77 ce") +
              kSignature + "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
  uint32_t id = 0;
  ASSERT_EQ(ubus_lookup_id(ctx.get(), "demo", &id), UBUS_STATUS_OK);
  EXPECT_EQ(id, 0xb3cf029au);
  EXPECT_EQ(broker.next(), hex("00 04 00 01 00 00 00 00 00 00 00 10 02 00 00 09 64 65 6d 6f 00 00 00 00"));

  // D1 and D4: the call as `ubus call demo hello '{"id":5,"msg":"hi"}'`.
  broker.send(std::string("00 02 00 02 b3 cf 02 9a 00 00 00 34") + kReplyBody +
              "00 01 00 02 b3 cf 02 9a 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 b3 cf 02 9a");
  blob_buf args;
  blobmsg_buf_init(&args);
  ASSERT_TRUE(blobmsg_add_json_from_string(&args, "{\"id\":5,\"msg\":\"hi\"}"));
  std::string printed;
  int rc = ubus_invoke(ctx.get(), id, "hello", args.head(),
                       [&](ubus_request *, int, const blob_attr *msg) {
                         blobmsg_format_json_body(&printed, blob_data(msg), blob_len(msg), true, true);
                       },
                       2000);
  EXPECT_EQ(rc, UBUS_STATUS_OK);
  EXPECT_EQ(broker.next(), hex(std::string("00 05 00 02 b3 cf 02 9a 00 00 00 3c"
                                           "03 00 00 08 b3 cf 02 9a"
                                           "04 00 00 0a 68 65 6c 6c 6f 00 00 00") +
                               kInvokeData));
  EXPECT_EQ(printed, "{\n\t\"message\": \"hi\",\n\t\"id\": 5\n}");
}

TEST(UbusClientWire, RepliesMatchBySeqAndPeer) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 00 00 10 00 00 00 00 04");
  ASSERT_TRUE(ctx);

  // The broker's own "not found" copies seq 1 and the object id as peer.
  broker.send("00 01 00 01 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 04");
  EXPECT_EQ(ubus_invoke(ctx.get(), 0x1234, "x", nullptr, nullptr, 1000), UBUS_STATUS_NOT_FOUND);
  broker.next();

  // seq 2 times out; its late answer, and one with the right seq but another
  // peer, must not complete seq 3, which gets only its own data.
  EXPECT_EQ(ubus_invoke(ctx.get(), 0x1234, "slow", nullptr, nullptr, 50), UBUS_STATUS_TIMEOUT);
  broker.next();
  broker.send("00 02 00 02 00 00 12 34 00 00 00 1c 03 00 00 08 00 00 12 34 07 00 00 10 85 00 00 0c 00 01 61 00 00 00 00 01"
              "00 01 00 02 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 08"
              "00 01 00 03 00 00 99 99 00 00 00 0c 01 00 00 08 00 00 00 09"
              "00 02 00 03 00 00 12 34 00 00 00 1c 03 00 00 08 00 00 12 34 07 00 00 10 85 00 00 0c 00 01 62 00 00 00 00 02"
              "00 01 00 03 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 03");
  std::string seen;
  int rc = ubus_invoke(ctx.get(), 0x1234, "next", nullptr,
                       [&](ubus_request *, int, const blob_attr *msg) {
                         blobmsg_format_json_body(&seen, blob_data(msg), blob_len(msg), true, false);
                       },
                       1000);
  EXPECT_EQ(rc, UBUS_STATUS_METHOD_NOT_FOUND);
  EXPECT_EQ(seen, "{\"b\":2}");
  broker.next();

  // Two asynchronous calls answered in the opposite order.
  ubus_request a, b;
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x1234, "a", nullptr, &a), UBUS_STATUS_OK);
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x5678, "b", nullptr, &b), UBUS_STATUS_OK);
  int a_ret = -1, b_ret = -1, order = 0, a_order = 0, b_order = 0;
  a.complete_cb = [&](ubus_request *, int ret) { a_ret = ret, a_order = ++order; };
  b.complete_cb = [&](ubus_request *, int ret) { b_ret = ret, b_order = ++order; };
  ubus_complete_request_async(ctx.get(), &a);
  ubus_complete_request_async(ctx.get(), &b);
  broker.send("00 01 00 05 00 00 56 78 00 00 00 0c 01 00 00 08 00 00 00 06"
              "00 01 00 04 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 00");
  pump(ctx.get());
  EXPECT_EQ(a_ret, 0);
  EXPECT_EQ(b_ret, UBUS_STATUS_PERMISSION_DENIED);
  EXPECT_EQ(b_order, 1);
  EXPECT_EQ(a_order, 2);

  // An aborted request runs no callback, even when its answer comes.
  ubus_request c;
  bool called = false;
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x1234, "c", nullptr, &c), UBUS_STATUS_OK);
  c.complete_cb = [&](ubus_request *, int) { called = true; };
  ubus_abort_request(ctx.get(), &c);
  broker.send("00 01 00 06 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 00");
  pump(ctx.get());
  EXPECT_FALSE(called);
}

TEST(UbusClientWire, OwnerAnswersBadCallsWithTheProtocolStatus) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 00 00 20 00 00 00 00 04");
  ASSERT_TRUE(ctx);
  broker.send("00 02 00 01 00 00 00 00 00 00 00 14 03 00 00 08 00 00 40 00 05 00 00 08 00 00 50 00"
              "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
  demo_object demo;
  ASSERT_EQ(ubus_add_object(ctx.get(), &demo.obj), UBUS_STATUS_OK);
  broker.next();

  struct {
    const char *what;
    const char *invoke; // message blob payload, sent with seq 7 from peer 0x777
    const char *status; // expected status word, "" for no answer
  } cases[] = {
      {"unknown object", "03 00 00 08 00 00 99 99 04 00 00 09 70 69 6e 67 00 00 00 00 07 00 00 04", "00 00 00 04"},
      {"method missing", "03 00 00 08 00 00 40 00 07 00 00 04", "00 00 00 02"},
      {"DATA missing", "03 00 00 08 00 00 40 00 04 00 00 09 70 69 6e 67 00 00 00 00", "00 00 00 02"},
      {"unknown method", "03 00 00 08 00 00 40 00 04 00 00 08 6e 6f 70 00 07 00 00 04", "00 00 00 03"},
      {"malformed arguments",
       "03 00 00 08 00 00 40 00 04 00 00 0a 68 65 6c 6c 6f 00 00 00 07 00 00 0c 85 00 00 0b 00 01 61 00 00 00 00 00",
       "00 00 00 02"},
      {"handler refuses", "03 00 00 08 00 00 40 00 04 00 00 0a 68 65 6c 6c 6f 00 00 00 07 00 00 04", "00 00 00 02"},
      {"no reply wanted", "03 00 00 08 00 00 40 00 04 00 00 09 70 69 6e 67 00 00 00 00 07 00 00 04 0a 00 00 05 01 00 00 00",
       ""},
      {"ping", "03 00 00 08 00 00 40 00 04 00 00 09 70 69 6e 67 00 00 00 00 07 00 00 04", "00 00 00 00"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> payload = ubus_test_hex(c.invoke);
    std::vector<uint8_t> msg = ubus_test_hex("00 05 00 07 00 00 07 77");
    uint8_t l[4];
    blob_put_be32(l, static_cast<uint32_t>(4 + payload.size()));
    msg.insert(msg.end(), l, l + 4);
    msg.insert(msg.end(), payload.begin(), payload.end());
    broker.send(ubus_test_tohex(msg));
    pump(ctx.get(), 3);
    std::string got = broker.next(*c.status ? 1000 : 100);
    if (!*c.status) {
      EXPECT_EQ(got, "") << c.what;
      continue;
    }
    // STATUS seq 7 to the caller, then the status and the object id asked for.
    EXPECT_EQ(got.substr(0, 47), hex("00 01 00 07 00 00 07 77 00 00 00 14 01 00 00 08")) << c.what;
    EXPECT_EQ(got.substr(48, 11), hex(c.status)) << c.what;
  }
  EXPECT_GE(ctx->sock.fd, 0);

  // A frame announcing more than 1 MiB ends the connection.
  bool lost = false;
  ctx->connection_lost = [&](ubus_context *) { lost = true; };
  broker.send("00 02 00 01 00 00 00 00 00 10 00 08");
  pump(ctx.get());
  EXPECT_TRUE(lost);
  EXPECT_LT(ctx->sock.fd, 0);
}

TEST(UbusClientWire, LostBrokerFailsPendingCallsWithConnectionFailed) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 00 00 30 00 00 00 00 04");
  ASSERT_TRUE(ctx);
  ubus_request pending;
  int async_ret = -1;
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x1234, "a", nullptr, &pending), UBUS_STATUS_OK);
  pending.complete_cb = [&](ubus_request *, int ret) { async_ret = ret; };
  // The first completion frees another pending request.
  auto first = std::make_unique<ubus_request>();
  auto second = std::make_unique<ubus_request>();
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x1234, "f", nullptr, first.get()), UBUS_STATUS_OK);
  ASSERT_EQ(ubus_invoke_async(ctx.get(), 0x1234, "s", nullptr, second.get()), UBUS_STATUS_OK);
  bool second_called = false;
  first->complete_cb = [&](ubus_request *, int) { second.reset(); };
  second->complete_cb = [&](ubus_request *, int) { second_called = true; };
  int lost = 0;
  ctx->connection_lost = [&](ubus_context *) { lost++; };
  close(broker.fd);
  broker.fd = -1;
  EXPECT_EQ(ubus_invoke(ctx.get(), 0x1234, "b", nullptr, nullptr, 2000), UBUS_STATUS_CONNECTION_FAILED);
  EXPECT_EQ(async_ret, UBUS_STATUS_CONNECTION_FAILED);
  EXPECT_FALSE(second);
  EXPECT_FALSE(second_called);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(ubus_invoke(ctx.get(), 0x1234, "c", nullptr, nullptr, 100), UBUS_STATUS_CONNECTION_FAILED);
  EXPECT_EQ(lost, 1);
}

TEST(UbusClientWire, OversizedRequestIsRefusedLocally) {
  scripted_broker broker;
  ubus_context_ptr ctx = broker.connect("00 00 00 00 00 00 40 00 00 00 00 04");
  ASSERT_TRUE(ctx);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "s", std::string(1048600, 'x').c_str());
  EXPECT_EQ(ubus_invoke(ctx.get(), 0x1234, "big", b.head(), nullptr, 100), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(broker.next(100), "");
  EXPECT_GE(ctx->sock.fd, 0);
}

TEST(UbusClientWire, HelloIsChecked) {
  const char *bad[] = {
      "01 00 00 00 00 00 10 00 00 00 00 04", // version 1
      "00 01 00 00 00 00 10 00 00 00 00 04", // not HELLO
      "00 00 00 00 00 00 00 00 00 00 00 04", // id 0
  };
  for (const char *hello : bad) {
    scripted_broker broker;
    EXPECT_FALSE(broker.connect(hello)) << hello;
  }
}
