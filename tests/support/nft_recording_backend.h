// A backend that records every text it is given instead of reaching the
// kernel, and answers from a responder the test sets (default: success with
// no output). An interval load is recorded (and answered) as the
// "add element" command that would add the same elements. Installs itself
// for its lifetime.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "firewall/nft_backend.h"

class nft_recording_backend final : public nft_backend {
 public:
  // Gets the text; fills the output and error; returns 0 or -1.
  using responder = std::function<int(const std::string &text, std::string &out, std::string &err)>;

  nft_recording_backend() { nft_backend_install(this); }
  ~nft_recording_backend() override { nft_backend_install(nullptr); }
  nft_recording_backend(const nft_recording_backend &) = delete;
  nft_recording_backend &operator=(const nft_recording_backend &) = delete;

  void respond(responder r) { responder_ = std::move(r); }
  const std::vector<std::string> &texts() const { return texts_; }
  void clear() { texts_.clear(); }

  int run(const std::string &text, std::string *out, std::string *err) override {
    texts_.push_back(text);
    std::string o, e;
    int rc = responder_ ? responder_(text, o, e) : 0;
    if (out) *out = std::move(o);
    if (err) *err = std::move(e);
    return rc;
  }

  int load_intervals(const char *table, const char *set, bool ipv6, const std::vector<nft_interval> &intervals, std::string *err) override {
    return run(nft_intervals_command(table, set, ipv6, intervals), nullptr, err);
  }

 private:
  responder responder_;
  std::vector<std::string> texts_;
};
