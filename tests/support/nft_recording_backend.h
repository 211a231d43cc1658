// A backend that records every text it is given instead of reaching the
// kernel, and answers from a responder the test sets (default: success with
// no output). An interval load is recorded (and answered) as the
// "add element" command that would add the same elements; a question about
// one object as "get <object>" (answered present on success, absent when
// the error says "No such file or directory"; an output "handle H use U"
// gives the info), and a question for a table's names as "list names
// <family> <table>" (the output's lines "chain C" and "set S" are the
// answer); the rules of a chain as "list chain <family> <table> <chain>";
// a listing without set elements as "-t <text>".
// Installs itself for its lifetime.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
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

  // Recorded as nft's command line would say it: "-t <text>".
  int list_terse(const std::string &text, std::string *out, std::string *err) override {
    return run("-t " + text, out, err);
  }

  int load_intervals(const char *table, const char *set, const nft_interval_list &intervals, std::string *err) override {
    std::string command;
    nft_intervals_command_append(command, table, set, intervals);
    return run(command, nullptr, err);
  }

  int get(const nft_object &object, nft_object_info *info, std::string *err) override {
    std::string out, e;
    if (run("get " + nft_object_text(object), &out, &e) != 0) {
      if (err) *err = e;
      return e.find("No such file or directory") != std::string::npos ? 0 : -1;
    }
    unsigned long long handle = 0;
    unsigned use = 0;
    if (info && sscanf(out.c_str(), "handle %llu use %u", &handle, &use) == 2) *info = {handle, use};
    return 1;
  }

  // Asked as the chain's listing.
  int chain_rules(const char *family, const char *table, const char *chain, std::string &out, std::string *err) override {
    std::string e;
    if (run(std::string("list chain ") + family + " " + table + " " + chain, &out, &e) != 0) {
      out.clear();
      if (err) *err = e;
      return e.find("No such file or directory") != std::string::npos ? 0 : -1;
    }
    return 1;
  }

  int table_names(const char *family, const char *table, nft_table_names &names, std::string *err) override {
    names = {};
    std::string out, e;
    if (run(std::string("list names ") + family + " " + table, &out, &e) != 0) {
      if (err) *err = e;
      return e.find("No such file or directory") != std::string::npos ? 0 : -1;
    }
    std::istringstream lines(out);
    for (std::string kind, name; lines >> kind >> name;) (kind == "chain" ? names.chains : names.sets).push_back(name);
    return 1;
  }

 private:
  responder responder_;
  std::vector<std::string> texts_;
};
