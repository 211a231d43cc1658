// What one apply produces, kept apart from the configuration it applies
// (config/config_record.h), which stays as the loader read it: per section
// the section_build the stages fill (parallel to config->sections), and the
// configuration-wide results. The apply owns it while it runs; at the end of
// a successful apply it is published with its configuration as the runtime
// view (config/runtime_snapshot.h) and never written again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "config/section_build.h"
#include "platform/opaque_ptr.h"

// The remote endpoints excluded from interception, built by the firewall
// once per apply however often the configuration is rendered
// (firewall/endpoint_inventory.h).
struct endpoint_inventory;
using endpoint_inventory_ptr = opaque_ptr<endpoint_inventory>;

struct apply_build {
  // One per section of the applied configuration, by position.
  std::vector<section_build> sections;
  endpoint_inventory_ptr endpoint_inventory;
};
using apply_build_ptr = std::unique_ptr<apply_build>;
