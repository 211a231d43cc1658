// The canned network answer of the environment seam (see env_canned_transfer.h).
#include "core/env_canned_transfer.h"

#include <utility>

#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {

// The answer in force under its lock; an empty URL answers nothing.
struct canned_answer {
  kx_mutex lock;
  std::string url GUARDED_BY(lock);
  std::string body GUARDED_BY(lock);
  bool hit GUARDED_BY(lock) = false;
};

canned_answer &answer() { return process_wide<canned_answer>(); }

void answer_set(std::string url, std::string body) {
  canned_answer &a = answer();
  kx_lock_guard lock(a.lock);
  a.url = std::move(url);
  a.body = std::move(body);
  a.hit = false;
}

}  // namespace

env_canned_transfer_scope::env_canned_transfer_scope(std::string url, std::string body) {
  answer_set(std::move(url), std::move(body));
}

env_canned_transfer_scope::~env_canned_transfer_scope() { answer_set("", ""); }

bool env_canned_transfer_scope::hit() const {
  canned_answer &a = answer();
  kx_lock_guard lock(a.lock);
  return a.hit;
}

bool env_canned_transfer(const std::string &url, std::string *body) {
  canned_answer &a = answer();
  kx_lock_guard lock(a.lock);
  if (a.url.empty() || a.url != url) return false;
  *body = a.body;
  a.hit = true;
  return true;
}
