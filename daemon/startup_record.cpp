// The start-up record (see startup_record.h).
#include "daemon/startup_record.h"

#include "platform/process_wide.h"

namespace {

struct start_record {
  std::atomic<int64_t> start_time{0};
  std::atomic<uint64_t> total_memory_kib{0};
  std::atomic<int> low_memory_mode{0};
};

start_record &record() { return process_wide<start_record>(); }

}  // namespace

std::atomic<int64_t> &daemon_start_time() { return record().start_time; }
std::atomic<uint64_t> &daemon_total_memory_kib() { return record().total_memory_kib; }
std::atomic<int> &daemon_low_memory_mode() { return record().low_memory_mode; }

int daemon_low_memory_for(uint64_t total_kib) {
  return total_kib > 0 && total_kib <= DAEMON_LOW_MEMORY_KIB ? 1 : 0;
}
