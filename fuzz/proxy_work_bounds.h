// The work the proxy readers may do for one input, each bound stated per
// reader: units per input byte (see platform/work_count.h for the units)
// and a constant. A reader that examines a byte again for every item,
// element or line before it runs past its bound at any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/work_bound.h"

struct proxy_work_bound {
  work_reader reader;
  const char *name;
  uint64_t per_byte;
  uint64_t constant;
};

// Each bound is above what its reader pays per byte as given below, at
// least three times the most it was seen to count per byte in the long fuzz
// runs (in brackets), and far below what a reader that reads its input
// again per item counts on a page of 32 KiB.
// relay_page (26): up to four conversions of a byte (as part of a
//   pre, a textarea and a code block, and of the whole page), each of them
//   reading it as text or markup and in each forward search once, every
//   converted text rebuilt in a few passes, and the block searches'
//   forward and backward passes over the page.
// subscription (20): the detection windows and passes of each format (the
//   JSON estimate and parse, libyaml's read, the Clash directive count), the
//   whole body decoded from Base64 and the decoded body read again.
// clash_events (2): one event per token at most, each scalar's bytes once
//   (an escape in a quoted scalar may stand for more bytes than it takes).
// link_fields (48) and link_query (55): a link parser asks for a fixed set
//   of fields, each read from the whole link (a parameter's lookup walks
//   the whole query); the lenient object reader of a link's xhttp extra
//   reads its text once per nesting level, up to 32.
// link_dedup (10): each item of a list read, checked, hashed and written
//   out, and read again by the index when a kept item's hash matches.
// text_lookup (1.8): the kept items, elements and names the readers find
//   by content (a link's items, a relay page's open elements, a body's
//   proxy names), a few slots each; a look through the kept ones per
//   lookup counts one unit per text looked at.
constexpr proxy_work_bound kProxyWorkBounds[] = {
    {work_reader::relay_page, "relay_page", 256, 1 << 16},
    {work_reader::subscription, "subscription", 64, 1 << 16},
    {work_reader::clash_events, "clash_events", 16, 1 << 16},
    {work_reader::link_fields, "link_fields", 200, 1 << 16},
    {work_reader::link_query, "link_query", 200, 1 << 16},
    {work_reader::link_dedup, "link_dedup", 40, 1 << 16},
    {work_reader::text_lookup, "text_lookup", 8, 1 << 16},
};

// Meters for every proxy reader, read back against their bounds for an
// input of `size` bytes.
class proxy_work_meters {
 public:
  proxy_work_meters() {
    for (const proxy_work_bound &b : kProxyWorkBounds) meters_.emplace_back(b.reader);
  }
  void check(size_t size) const {
    for (size_t i = 0; i < meters_.size(); i++) {
      const proxy_work_bound &b = kProxyWorkBounds[i];
      work_bound_check(meters_[i], b.name, size, b.per_byte, b.constant);
    }
  }

 private:
  std::vector<work_meter> meters_;
};
