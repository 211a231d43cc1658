// The config apply lock: the one recursive mutex that serialises every
// change of the live runtime (apply, reloads, stop, rollback, reconciles,
// DNS recovery, the benchmark's apply, the transport preflight). What a
// piece of work reads of rule sets and list files is its own: the outermost
// release drops those caches, so the next work reads the files as they are
// then and nothing read stays resident between works.
#pragma once

// Take (waiting) and release; the holder may take it again and releases
// each take.
void config_apply_lock();
void config_apply_unlock();
// 1 when taken without waiting, else 0.
int config_apply_trylock();

// RAII holder for code that takes the lock waiting.
class config_apply_guard {
 public:
  config_apply_guard() { config_apply_lock(); }
  ~config_apply_guard() { config_apply_unlock(); }
  config_apply_guard(const config_apply_guard &) = delete;
  config_apply_guard &operator=(const config_apply_guard &) = delete;
};
