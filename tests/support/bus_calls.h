// Calls of the bus object `kestrelix` made in bulk over one connection: each
// sent without waiting for those before it, the replies taken as they come.
// A flood of hundreds of calls costs one test process, not one `ubus`
// command each.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/ubus_client.h"

class bus_calls {
 public:
  // Connects to the broker at `socket` and looks the object up.
  explicit bus_calls(const std::string &socket);
  ~bus_calls();
  bus_calls(const bus_calls &) = delete;
  bus_calls &operator=(const bus_calls &) = delete;
  bool ok() const { return ctx_ && object_ != 0; }

  // Sends one call (arguments as a JSON object's text, "" for none); its
  // index, the order of sending.
  size_t send(const std::string &method, const std::string &args = "");
  // Sends `count` calls, one every `gap_ms`, taking replies in between.
  void send_paced(const std::string &method, const std::string &args, size_t count, int gap_ms);
  // Takes what arrived, waiting up to `wait_ms` for something to.
  void take(int wait_ms);
  // Takes replies until call i is complete, at most `timeout_ms`: whether
  // it is.
  bool wait(size_t i, int timeout_ms);
  // Takes replies until `n` calls are complete, at most `timeout_ms`.
  bool wait_completed(size_t n, int timeout_ms);
  bool wait_all(int timeout_ms) { return wait_completed(calls_.size(), timeout_ms); }
  size_t sent() const { return calls_.size(); }
  size_t completed() const;
  // The reply of call i as compact JSON; a call completed without one reads
  // "status N"; one still open "pending".
  std::string reply(size_t i) const;

 private:
  struct call {
    ubus_request req;
    std::string data;
    bool has_data = false;
    int status = -1;
  };
  ubus_context *ctx_ = nullptr;
  uint32_t object_ = 0;
  std::deque<call> calls_;
};
