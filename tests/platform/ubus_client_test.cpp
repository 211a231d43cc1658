// The client on the event loop against the test broker, called through the
// `ubus` command stand-in: published methods, a deferred reply completed
// from another thread through a self-pipe, descriptors both ways, and a
// broker restart after which the object is published again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "platform/loop.h"
#include "platform/ubus_client.h"
#include "platform/wakeup_pipe.h"
#include "run_binary.h"
#include "ubus_test_util.h"

namespace {

// Runs the loop until `done` is true or the time is up.
bool loop_until(const std::function<bool()> &done, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    uloop_run_timeout(20);
  }
  return true;
}

// Runs the `ubus` stand-in in a thread while this thread runs the loop.
run_result ubus_cli(const std::vector<std::string> &args) {
  std::atomic<bool> finished{false};
  run_result result;
  std::thread t([&] {
    result = run_binary(ubus_test_double("ubus"), args);
    finished = true;
  });
  loop_until([&] { return finished.load(); }, 60000);
  t.join();
  return result;
}

const blobmsg_policy kAddPolicy[] = {{"a", BLOBMSG_TYPE_INT32}};

// The object under test: "add" answers at once, "defer" hands its work to a
// thread and answers when the thread reports back through the self-pipe.
struct test_object : ubus_object {
  struct job {
    ubus_request_data req;
    int result = 0;
    std::thread worker;
  };
  ubus_method table[3];
  ubus_object_type otype;
  wakeup_pipe done_pipe;
  struct pipe_fd : uloop_fd {
    test_object *owner = nullptr;
  } done_fd;
  std::mutex mu;
  std::deque<job *> finished;                 // guarded by mu
  std::vector<std::unique_ptr<job>> running;  // loop thread only
  int caller_fd_bytes = -1;

  test_object() {
    table[0].name = "add";
    table[0].policy = kAddPolicy;
    table[0].n_policy = 1;
    table[0].handler = [](ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, const blob_attr *msg) {
      const blob_attr *tb[1];
      blobmsg_parse(kAddPolicy, 1, tb, blob_data(msg), blob_len(msg));
      if (!tb[0]) return static_cast<int>(UBUS_STATUS_INVALID_ARGUMENT);
      blob_buf b;
      blobmsg_buf_init(&b);
      blobmsg_add_u32(&b, "a", blobmsg_get_u32(tb[0]));
      blobmsg_add_u32(&b, "sum", blobmsg_get_u32(tb[0]) + 1);
      ubus_send_reply(ctx, req, b.head());
      return static_cast<int>(UBUS_STATUS_OK);
    };
    table[1].name = "defer";
    table[1].handler = [](ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *,
                          const blob_attr *) {
      return static_cast<test_object *>(obj)->start_job(ctx, req);
    };
    table[2].name = "fd";
    table[2].handler = [](ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *,
                          const blob_attr *) {
      auto *self = static_cast<test_object *>(obj);
      int in = ubus_request_get_caller_fd(req);
      char buf[16];
      self->caller_fd_bytes = in >= 0 ? static_cast<int>(read(in, buf, sizeof buf)) : -1;
      if (in >= 0) close(in);
      int p[2];
      if (pipe(p) != 0) return static_cast<int>(UBUS_STATUS_SYSTEM_ERROR);
      (void)!write(p[1], "back", 4);
      close(p[1]);
      ubus_request_set_fd(ctx, req, p[0]);
      return static_cast<int>(UBUS_STATUS_OK);
    };
    otype.name = "test";
    otype.methods = table;
    otype.n_methods = 3;
    name = "obj";
    type = &otype;
    methods = table;
    n_methods = 3;
    done_pipe.open();
    done_fd.owner = this;
    done_fd.fd = done_pipe.read_fd();
    done_fd.cb = [](uloop_fd *u, unsigned) { static_cast<pipe_fd *>(u)->owner->drain(); };
    uloop_fd_add(&done_fd, ULOOP_READ);
  }
  ~test_object() override {
    uloop_fd_delete(&done_fd);
    for (auto &j : running) {
      if (j->worker.joinable()) j->worker.join();
    }
  }

  ubus_context *bus = nullptr;

  int start_job(ubus_context *ctx, ubus_request_data *req) {
    bus = ctx;
    auto j = std::make_unique<job>();
    ubus_defer_request(ctx, req, &j->req);
    job *raw = j.get();
    running.push_back(std::move(j));
    raw->worker = std::thread([this, raw] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      raw->result = 42; // the worker's work; published by the queue below
      {
        std::lock_guard<std::mutex> lock(mu);
        finished.push_back(raw);
      }
      done_pipe.notify();
    });
    return UBUS_STATUS_OK;
  }

  // Loop side: answer every finished job, in the order they finished.
  void drain() {
    done_pipe.drain();
    std::deque<job *> ready;
    {
      std::lock_guard<std::mutex> lock(mu);
      ready.swap(finished);
    }
    for (job *j : ready) {
      j->worker.join();
      blob_buf b;
      blobmsg_buf_init(&b);
      blobmsg_add_u32(&b, "result", static_cast<uint32_t>(j->result));
      blobmsg_add_string(&b, "thread", "worker");
      ubus_send_reply(bus, &j->req, b.head());
      ubus_complete_deferred_request(bus, &j->req, UBUS_STATUS_OK);
      running.erase(std::remove_if(running.begin(), running.end(),
                                   [j](const std::unique_ptr<job> &p) { return p.get() == j; }),
                    running.end());
    }
  }
};

// Reconnects the way the daemon does: a timer after the loss, then again
// until the broker is back.
struct reconnector : uloop_timeout {
  ubus_context *ctx = nullptr;
  std::string path;
  int lost = 0;
  int reconnected = 0;
};

void reconnect_cb(uloop_timeout *t) {
  auto *r = static_cast<reconnector *>(t);
  if (ubus_reconnect(r->ctx, r->path.c_str()) != UBUS_STATUS_OK) {
    uloop_timeout_set(r, 50);
    return;
  }
  uloop_fd_add(&r->ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
  r->reconnected++;
}

class UbusClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uloop_init(), 0);
    ASSERT_TRUE(broker.start());
  }
  void TearDown() override { uloop_done(); }
  ubus_test_broker broker;
};

std::string listing(uint32_t id) {
  char head[64];
  snprintf(head, sizeof head, "'obj' @%08x\n", id);
  return std::string(head) + "\t\"add\":{\"a\":\"Integer\"}\n\t\"defer\":{}\n\t\"fd\":{}\n";
}

} // namespace

TEST_F(UbusClient, ServesCallsDeferredRepliesAndSurvivesABrokerRestart) {
  ubus_context_ptr ctx(ubus_connect(broker.sock.c_str()));
  ASSERT_TRUE(ctx);
  ubus_add_uloop(ctx.get());
  EXPECT_TRUE(ctx->sock.registered);
  test_object obj;
  ASSERT_EQ(ubus_add_object(ctx.get(), &obj), UBUS_STATUS_OK);

  run_result r = ubus_cli({"-s", broker.sock, "call", "obj", "add", "{\"a\":1}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n\t\"a\": 1,\n\t\"sum\": 2\n}\n");
  EXPECT_EQ(r.err, "");

  r = ubus_cli({"-s", broker.sock, "list", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, listing(obj.id));

  // Missing argument: the handler's status 2, with the usage text, exit 254.
  r = ubus_cli({"-s", broker.sock, "call", "obj", "add"});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.err.rfind("Command failed: ubus call obj add (Invalid argument)\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  r = ubus_cli({"-s", broker.sock, "call", "obj", "nosuch"});
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, "Command failed: ubus call obj nosuch (Method not found)\n");

  // Deferred: a worker thread finishes, the loop answers.
  r = ubus_cli({"-s", broker.sock, "-S", "call", "obj", "defer"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"result\":42,\"thread\":\"worker\"}\n");

  // The broker dies: the client notices, reconnects once it is back and
  // publishes the object again under a new id.
  reconnector rc;
  rc.ctx = ctx.get();
  rc.path = broker.sock;
  rc.cb = reconnect_cb;
  ctx->connection_lost = [&](ubus_context *) {
    rc.lost++;
    uloop_timeout_set(&rc, 50);
  };
  uint32_t old_id = obj.id;
  uint32_t old_client = ctx->local_id;
  broker.kill_now();
  ASSERT_TRUE(loop_until([&] { return rc.lost == 1; }));
  EXPECT_LT(ctx->sock.fd, 0);
  loop_until([] { return false; }, 200); // a few failed attempts while it is down
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(loop_until([&] { return rc.reconnected == 1; }));
  EXPECT_NE(obj.id, 0u);
  EXPECT_NE(obj.id, old_id);
  EXPECT_NE(ctx->local_id, old_client);
  EXPECT_NE(obj.otype.id, 0u);

  r = ubus_cli({"-s", broker.sock, "list", "-v", "obj"});
  EXPECT_EQ(r.out, listing(obj.id));
  r = ubus_cli({"-s", broker.sock, "call", "obj", "add", "{\"a\":41}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n\t\"a\": 41,\n\t\"sum\": 42\n}\n");
  EXPECT_EQ(rc.lost, 1);
}

TEST_F(UbusClient, DescriptorsTravelBothWaysAndAsyncCallsComplete) {
  ubus_context_ptr owner(ubus_connect(broker.sock.c_str()));
  ubus_context_ptr caller(ubus_connect(broker.sock.c_str()));
  ASSERT_TRUE(owner && caller);
  ubus_add_uloop(owner.get());
  ubus_add_uloop(caller.get());
  test_object obj;
  ASSERT_EQ(ubus_add_object(owner.get(), &obj), UBUS_STATUS_OK);
  uint32_t id = 0;
  ASSERT_EQ(ubus_lookup_id(caller.get(), "obj", &id), UBUS_STATUS_OK);
  EXPECT_EQ(id, obj.id);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello", 5), 5);
  close(p[1]);
  ubus_request req;
  ASSERT_EQ(ubus_invoke_async_fd(caller.get(), id, "fd", nullptr, &req, p[0]), UBUS_STATUS_OK);
  close(p[0]); // the message has its own copy
  std::string returned;
  int ret = -1;
  req.fd_cb = [&](ubus_request *, int fd) {
    char buf[16] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n > 0) returned.assign(buf, static_cast<size_t>(n));
    close(fd);
  };
  req.complete_cb = [&](ubus_request *, int r) { ret = r; };
  ubus_complete_request_async(caller.get(), &req);
  ASSERT_TRUE(loop_until([&] { return ret != -1; }));
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(obj.caller_fd_bytes, 5);
  EXPECT_EQ(returned, "back");

  // An asynchronous deferred call with data, and an unknown object id.
  ubus_request deferred;
  std::string data;
  ret = -1;
  ASSERT_EQ(ubus_invoke_async(caller.get(), id, "defer", nullptr, &deferred), UBUS_STATUS_OK);
  deferred.data_cb = [&](ubus_request *, int, const blob_attr *msg) {
    blobmsg_format_json_body(&data, blob_data(msg), blob_len(msg), true, false);
  };
  deferred.complete_cb = [&](ubus_request *, int r) { ret = r; };
  ASSERT_TRUE(loop_until([&] { return ret != -1; }));
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(data, "{\"result\":42,\"thread\":\"worker\"}");
  EXPECT_EQ(ubus_invoke(caller.get(), id + 1 == 0 ? 1024 : id + 1, "x", nullptr, nullptr, 2000),
            UBUS_STATUS_NOT_FOUND);

  // Removing the object makes it unknown to callers.
  ASSERT_EQ(ubus_remove_object(owner.get(), &obj), UBUS_STATUS_OK);
  EXPECT_EQ(ubus_lookup_id(caller.get(), "obj", &id), UBUS_STATUS_NOT_FOUND);
}

TEST_F(UbusClient, SynchronousCallTimesOutWithoutALoop) {
  ubus_context_ptr owner(ubus_connect(broker.sock.c_str()));
  ubus_context_ptr caller(ubus_connect(broker.sock.c_str()));
  ASSERT_TRUE(owner && caller);
  test_object obj; // never served: the owner's socket is not on the loop
  ASSERT_EQ(ubus_add_object(owner.get(), &obj), UBUS_STATUS_OK);
  // The wait rounds its time left up and never ends before its deadline, so
  // the lower bound holds exactly on the monotonic clock the client uses.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ubus_invoke(caller.get(), obj.id, "add", nullptr, nullptr, 150), UBUS_STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // The late reply is dropped and the next call gets its own answer.
  ubus_handle_event(owner.get());
  ubus_request next;
  ASSERT_EQ(ubus_invoke_async(caller.get(), obj.id, "add", nullptr, &next), UBUS_STATUS_OK);
  pollfd p{owner->sock.fd, POLLIN, 0};
  poll(&p, 1, 2000);
  ubus_handle_event(owner.get());
  EXPECT_EQ(ubus_complete_request(caller.get(), &next, 2000), UBUS_STATUS_INVALID_ARGUMENT);
}

TEST_F(UbusClient, FixtureServerAnswersLikeThePlatformObjects) {
  ubus_test_tmpdir fx;
  {
    std::ofstream(fx.path + "/system.json")
        << R"({"board": {"kernel": "6.6.110", "hostname": "OpenWrt", "system": "MediaTek MT7621 ver:1 eco:3",
              "model": "Example AX1800", "board_name": "example,ax1800", "rootfs_type": "squashfs",
              "release": {"distribution": "OpenWrt", "version": "24.10.4", "revision": "r28959-29397011cc",
                          "target": "ramips/mt7621", "description": "OpenWrt 24.10.4 r28959-29397011cc",
                          "builddate": "1760891865"}}})";
    std::ofstream(fx.path + "/network.interface.lan.json")
        << R"({"status": {"up": true, "pending": false, "proto": "static", "device": "br-lan",
               "ipv4-address": [{"address": "192.168.1.1", "mask": 24}], "data": {}}})";
    std::ofstream(fx.path + "/network.interface.json")
        << R"({"status": {"@args": {"interface": "string"}, "@match": "interface",
                          "@cases": {"lan": {"up": true}}},
              "partial": {"@reply": {"done": 1}, "@status": 8}})";
  }
  std::string ready = fx.path + "/ready";
  pid_t server = ubus_test_spawn({ubus_test_double("ubus_fixtures"), "-s", broker.sock, fx.path}, ready);
  ASSERT_GT(server, 0);
  auto is_ready = [&] {
    std::ifstream in(ready);
    std::string line;
    return std::getline(in, line) && line == "ready";
  };
  for (int i = 0; i < 500 && !is_ready(); i++) usleep(10000);
  ASSERT_TRUE(is_ready());

  run_result r = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "call", "system", "board"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "\t\"kernel\": \"6.6.110\",\n"
            "\t\"hostname\": \"OpenWrt\",\n"
            "\t\"system\": \"MediaTek MT7621 ver:1 eco:3\",\n"
            "\t\"model\": \"Example AX1800\",\n"
            "\t\"board_name\": \"example,ax1800\",\n"
            "\t\"rootfs_type\": \"squashfs\",\n"
            "\t\"release\": {\n"
            "\t\t\"distribution\": \"OpenWrt\",\n"
            "\t\t\"version\": \"24.10.4\",\n"
            "\t\t\"revision\": \"r28959-29397011cc\",\n"
            "\t\t\"target\": \"ramips/mt7621\",\n"
            "\t\t\"description\": \"OpenWrt 24.10.4 r28959-29397011cc\",\n"
            "\t\t\"builddate\": \"1760891865\"\n"
            "\t}\n"
            "}\n");

  r = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "-S", "call", "network.interface.lan", "status"});
  EXPECT_EQ(r.out,
            "{\"up\":true,\"pending\":false,\"proto\":\"static\",\"device\":\"br-lan\","
            "\"ipv4-address\":[{\"address\":\"192.168.1.1\",\"mask\":24}],\"data\":{}}\n");

  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } failures[] = {
      {{"call", "network.interface.nosuch", "status"}, 4, "Command failed: Not found\n"},
      {{"list", "nosuch"}, 4, "Command failed: Not found\n"},
      {{"call", "network.interface", "status", "{\"interface\":\"wan\"}"},
       252,
       "Command failed: ubus call network.interface status {\"interface\":\"wan\"} (Not found)\n"},
      {{"-s", "/nonexistent/ubus.sock", "list"}, 255, "Failed to connect to ubus\n"},
  };
  for (const auto &f : failures) {
    std::vector<std::string> args = {"-s", broker.sock};
    args.insert(args.end(), f.args.begin(), f.args.end());
    r = run_binary(ubus_test_double("ubus"), args);
    EXPECT_EQ(r.status, f.status) << f.err;
    EXPECT_EQ(r.err, f.err);
  }

  // Data sent before a failing status is printed all the same.
  r = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "-S", "call", "network.interface", "partial"});
  EXPECT_EQ(r.status, 248);
  EXPECT_EQ(r.out, "{\"done\":1}\n");
  EXPECT_EQ(r.err, "Command failed: ubus call network.interface partial (Operation not supported)\n");

  r = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "list", "network.*"});
  EXPECT_EQ(r.out, "network.interface\nnetwork.interface.lan\n");

  // The server reconnects on its own (every second) after a broker restart.
  broker.kill_now();
  ASSERT_TRUE(broker.start());
  for (int i = 0; i < 300; i++) {
    r = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "list"});
    if (r.out == "network.interface\nnetwork.interface.lan\nsystem\n") break;
    usleep(20000);
  }
  EXPECT_EQ(r.out, "network.interface\nnetwork.interface.lan\nsystem\n");
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

namespace {

// An owner whose "relay" method makes a synchronous call of its own; a call
// for "mark" that arrives meanwhile must wait until "relay" has finished.
struct relay_object : ubus_object {
  ubus_method table[2];
  ubus_object_type otype;
  uint32_t slow_id = 0;
  std::vector<std::string> order;
  std::atomic<bool> relay_started{false};

  relay_object() {
    table[0].name = "relay";
    table[0].handler = [](ubus_context *ctx, ubus_object *obj, ubus_request_data *, const char *, const blob_attr *) {
      auto *self = static_cast<relay_object *>(obj);
      self->order.push_back("relay start");
      self->relay_started = true;
      int rc = ubus_invoke(ctx, self->slow_id, "get", nullptr, nullptr, 5000);
      self->order.push_back("relay done " + std::to_string(rc));
      return rc;
    };
    table[1].name = "mark";
    table[1].handler = [](ubus_context *, ubus_object *obj, ubus_request_data *, const char *, const blob_attr *) {
      static_cast<relay_object *>(obj)->order.push_back("mark");
      return static_cast<int>(UBUS_STATUS_OK);
    };
    otype.name = "relay";
    otype.methods = table;
    otype.n_methods = 2;
    name = "relay";
    type = &otype;
    methods = table;
    n_methods = 2;
  }
};

} // namespace

TEST_F(UbusClient, CallsArrivingDuringASynchronousCallWaitTheirTurn) {
  ubus_test_tmpdir fx;
  std::ofstream(fx.path + "/slow.json") << R"({"get": {"@reply": {"v": 1}, "@delay_ms": 1500}})";
  std::string ready = fx.path + "/ready";
  pid_t server = ubus_test_spawn({ubus_test_double("ubus_fixtures"), "-s", broker.sock, fx.path}, ready);
  ASSERT_GT(server, 0);
  ubus_context_ptr ctx(ubus_connect(broker.sock.c_str()));
  ASSERT_TRUE(ctx);
  ubus_add_uloop(ctx.get());
  relay_object obj;
  for (int i = 0; i < 500 && ubus_lookup_id(ctx.get(), "slow", &obj.slow_id) != UBUS_STATUS_OK; i++) usleep(10000);
  ASSERT_NE(obj.slow_id, 0u);
  ASSERT_EQ(ubus_add_object(ctx.get(), &obj), UBUS_STATUS_OK);

  std::atomic<int> finished{0};
  run_result relay, mark;
  std::thread a([&] {
    relay = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "call", "relay", "relay"});
    finished++;
  });
  std::thread b([&] {
    // Sent while "relay" waits for its own call (1.5 s).
    for (int i = 0; i < 3000 && !obj.relay_started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mark = run_binary(ubus_test_double("ubus"), {"-s", broker.sock, "call", "relay", "mark"});
    finished++;
  });
  loop_until([&] { return finished == 2; }, 60000);
  a.join();
  b.join();
  EXPECT_EQ(relay.status, 0) << relay.err;
  EXPECT_EQ(mark.status, 0) << mark.err;
  EXPECT_EQ(obj.order, (std::vector<std::string>{"relay start", "relay done 0", "mark"}));
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}
