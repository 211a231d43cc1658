// Ranked probes a few at a time (see dns_probe_window.h).
#include "dns/dns_probe_window.h"

#include "core/daemon_state.h"

dns_probe_window::dns_probe_window(size_t count, size_t width, probe_fn probe)
    : probe_(std::move(probe)), states_(count, state::waiting) {
  // Every probe runs on a worker while the walk only waits for the answers
  // it needs: were the walk one of the probing threads, it would stand idle
  // whenever its next answer was still running elsewhere, and the window
  // would probe one short of its width most of the time. A window of one
  // probes on the walk's own thread.
  for (size_t i = 0; width > 1 && i < width && i < count; ++i) {
    if (workers_.emplace_back().start([this] { work(); }) != 0) {
      workers_.pop_back();
      break;
    }
  }
}

dns_probe_window::~dns_probe_window() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (joinable_thread &t : workers_) t.join();
}

void dns_probe_window::allow(size_t end) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end > allowed_) allowed_ = end < states_.size() ? end : states_.size();
  }
  changed_.notify_all();
}

void dns_probe_window::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || next_ < allowed_; });
    if (stopping_ || daemon_shutdown_requested.load()) return;
    const size_t i = next_++;
    if (states_[i] != state::waiting) continue;
    states_[i] = state::running;
    lock.unlock();
    const bool ok = probe_(i);
    lock.lock();
    states_[i] = ok ? state::answered : state::failed;
    changed_.notify_all();
  }
}

bool dns_probe_window::answer(size_t i) {
  if (i >= states_.size()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (i + 1 > allowed_) allowed_ = i + 1;
  changed_.notify_all();
  // No worker runs (a window of one, or none could start): the walk probes.
  if (states_[i] == state::waiting && workers_.empty()) {
    states_[i] = state::running;
    lock.unlock();
    const bool ok = probe_(i);
    lock.lock();
    states_[i] = ok ? state::answered : state::failed;
    changed_.notify_all();
  }
  changed_.wait(lock, [this, i] { return states_[i] == state::answered || states_[i] == state::failed; });
  return states_[i] == state::answered;
}
