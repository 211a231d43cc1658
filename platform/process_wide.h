// The one instance of a process-wide state object, made on first use and never
// destroyed. Worker threads the daemon detaches, or joins only late in its
// stop, may still reach such state while the process exits; destroying it
// among the other static objects at exit would pull it from under them, so it
// is left to the end of the process instead.
//
//   struct cache_state { kx_mutex lock; ... };
//   cache_state &cache() { return process_wide<cache_state>(); }
//
// There is one instance per type: a unit keeps its state in a type of its own
// (in its unnamed namespace), and one that keeps a type it does not own (a
// standard container, a mutex) gives a tag of its own as the second argument.
#pragma once

template <class T, class Tag = T>
T &process_wide() {
  static T &instance = *new T();
  return instance;
}
