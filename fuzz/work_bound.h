// A fuzz target's bound on the work a reader did for one input: more than
// `per_byte` units per input byte plus `constant` aborts, so libFuzzer reports
// the input as a crash at any size and on any machine, however fast it ran.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/work_count.h"

// The units of work a target summed over the calls it measured.
inline void work_bound_check(uint64_t units, const char *reader, size_t size, uint64_t per_byte, uint64_t constant) {
  static_assert(WORK_COUNTED, "fuzz targets are built with the work counters");
  const uint64_t bound = per_byte * size + constant;
  if (units <= bound) return;
  fprintf(stderr, "%s: %" PRIu64 " units of work for %zu bytes, bound %" PRIu64 " (%" PRIu64 " per byte + %" PRIu64 ")\n",
          reader, units, size, bound, per_byte, constant);
  abort();
}

inline void work_bound_check(const work_meter &meter, const char *reader, size_t size, uint64_t per_byte,
                             uint64_t constant) {
  work_bound_check(meter.units(), reader, size, per_byte, constant);
}
