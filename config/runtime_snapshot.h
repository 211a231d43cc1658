// The runtime view: the configuration of the last completed apply together
// with everything that apply built for its sections, published as one
// immutable snapshot at the end of the apply. A worker (health, failover,
// status, the bus) takes the snapshot and reads it for as long as it holds
// it; the next apply publishes a new one and never writes the one a worker
// holds, so a worker never sees a section half-built or from two applies.
#pragma once

#include <cstdint>
#include <memory>

#include "config/apply_build.h"
#include "config/config_record.h"

struct runtime_snapshot {
  std::shared_ptr<const config_record> config;
  std::shared_ptr<const apply_build> build;
  uint64_t generation = 0;  // counts publications, from 1
};
using runtime_snapshot_ptr = std::shared_ptr<const runtime_snapshot>;

// Makes the finished configuration of an apply and what the apply built for
// it the runtime view; returns its generation. No configuration withdraws
// the view. The build first lets go of what only the apply itself reads:
// each section's proxy pool as parsed from its sources and the engine
// documents generated for it (outbounds, inbound and member tags), and the
// inventory of remote endpoints the apply resolved for them. The next
// apply builds both anew; the view keeps the settled settings, the marks,
// tags, ports and statuses, and the records of the chosen proxies.
uint64_t runtime_snapshot_publish(config_record_ptr config, apply_build_ptr build);
// The view in force: none before the first publication.
runtime_snapshot_ptr runtime_snapshot_current();
// What the published apply built for the section at `index` of the
// snapshot's configuration; none when out of range.
const section_build *runtime_snapshot_section_build(const runtime_snapshot &snap, size_t index);
