// How much work each reader of outside input did, in the unit it counts
// (bytes it examined, or steps it took), so that tests and fuzz targets can
// hold it to a constant times the input's size whatever the input's shape:
// a time bound only catches the shapes someone thought to time. Counted per
// thread. The router build leaves the counting out (KX_WORK_COUNT is not
// defined there), so a counted step costs it nothing.
#pragma once

#include <cstddef>
#include <cstdint>

enum class work_reader : uint8_t {
  relay_page,       // relay page conversion and extraction: bytes examined
  subscription,     // subscription body parser and its formats
  clash_events,     // Clash importer: events walked
  link_fields,      // link field helpers: bytes examined
  link_query,       // link queries: bytes examined
  link_dedup,       // de-duplication of a link's items
  json_pull,        // pull reader: bytes examined
  list_converter,   // list converters: bytes examined
  inflate,          // compressed streams: bytes taken in and given out
  aggregate24,      // /24 aggregation: probes and entries
  community_index,  // community list index: bytes examined
  uci_parse,        // UCI package text: bytes examined
  uci_delta,        // UCI delta replay and staged changes: steps
  redact,           // redaction of another program's text: bytes examined
  idna,             // host names to their ASCII form: code points examined
  text_lookup,      // looking a text up among kept ones: slots or texts examined
  blobmsg,          // bus messages: attributes walked, elements built, bytes of text printed
  soft_matrix,      // soft matrix documents: keys, rules, conditions, values and subjects examined
  count_
};

#ifdef KX_WORK_COUNT
constexpr bool WORK_COUNTED = true;
namespace work_count_detail {
inline thread_local uint64_t counted[static_cast<size_t>(work_reader::count_)];
}
inline void work_count(work_reader reader, uint64_t units = 1) {
  work_count_detail::counted[static_cast<size_t>(reader)] += units;
}
inline uint64_t work_counted(work_reader reader) {
  return work_count_detail::counted[static_cast<size_t>(reader)];
}
#else
constexpr bool WORK_COUNTED = false;
inline void work_count(work_reader, uint64_t = 1) {}
inline uint64_t work_counted(work_reader) { return 0; }
#endif

// The work one reader did on this thread since the meter was made.
class work_meter {
 public:
  explicit work_meter(work_reader reader) : reader_(reader), start_(work_counted(reader)) {}
  uint64_t units() const { return work_counted(reader_) - start_; }

 private:
  work_reader reader_;
  uint64_t start_;
};
