// The published runtime view (see runtime_snapshot.h).
#include "config/runtime_snapshot.h"

#include <string>
#include <utility>
#include <vector>

#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {

// The view in force and its publication counter, swapped under one lock;
// a reader copies the pointer under the lock and reads without it.
struct snapshot_state {
  kx_mutex lock;
  runtime_snapshot_ptr current GUARDED_BY(lock);
  uint64_t generation GUARDED_BY(lock) = 0;
};

// Never destroyed: the view in force at exit is left to the process end
// rather than released among other static objects it may refer to.
snapshot_state &state() { return process_wide<snapshot_state>(); }

// The documents are thousands of small blocks made while the whole engine
// configuration was being built: kept, they would hold on to the pages of
// that much larger document after it was freed.
void release_working_state(apply_build &build) {
  for (section_build &b : build.sections) {
    // Swapped out rather than cleared: a cleared vector keeps its storage.
    std::vector<ProxyConfigPtr>().swap(b.parsed_proxies);
    std::vector<std::string>().swap(b.parsed_proxy_names);
    for (json_ptr *document : {&b.main_outbound, &b.failover_outbound, &b.runtime_inbound_tags, &b.member_tags,
                               &b.chain_outbound, &b.chain_xray_outbound})
      document->reset();
  }
  // The endpoints the apply resolved for its engine and firewall documents:
  // the firewall keeps its own snapshot of the addresses it loaded.
  build.endpoint_inventory.reset();
}

}  // namespace

uint64_t runtime_snapshot_publish(config_record_ptr config, apply_build_ptr build) {
  std::shared_ptr<runtime_snapshot> next;
  if (config) {
    if (build) release_working_state(*build);
    next = std::make_shared<runtime_snapshot>();
    next->config = std::shared_ptr<const config_record>(std::move(config));
    next->build = build ? std::shared_ptr<const apply_build>(std::move(build)) : std::make_shared<const apply_build>();
  }
  runtime_snapshot_ptr previous;
  uint64_t generation;
  {
    snapshot_state &s = state();
    kx_lock_guard guard(s.lock);
    generation = ++s.generation;
    if (next) next->generation = generation;
    previous = std::exchange(s.current, std::move(next));
  }
  // The old view is released outside the lock: freeing a large configuration
  // must not hold up readers.
  previous.reset();
  return generation;
}

runtime_snapshot_ptr runtime_snapshot_current() {
  snapshot_state &s = state();
  kx_lock_guard guard(s.lock);
  return s.current;
}

const section_build *runtime_snapshot_section_build(const runtime_snapshot &snap, size_t index) {
  if (!snap.build || index >= snap.build->sections.size()) return nullptr;
  return &snap.build->sections[index];
}
