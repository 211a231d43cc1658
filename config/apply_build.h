// What one apply produces, kept apart from the configuration it applies
// (config/config_record.h), which stays as the loader read it: per section
// the section_build the stages fill (parallel to config->sections), and the
// configuration-wide results. The apply owns it while it runs; at the end of
// a successful apply it is published with its configuration as the runtime
// view (config/runtime_snapshot.h) and never written again.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config_record.h"
#include "config/section_build.h"
#include "platform/opaque_ptr.h"

// The remote endpoints excluded from interception, built by the firewall
// once per apply however often the configuration is rendered
// (firewall/endpoint_inventory.h).
struct endpoint_inventory;
using endpoint_inventory_ptr = opaque_ptr<endpoint_inventory>;

// What the apply decides for the whole configuration. It starts from what
// the loader read; the apply grows the excludes by what the list download
// left on disk and settles IPv6 once it knows which sections stay enabled.
struct config_results {
  // The engine's ipv6_enabled, or on while an enabled section has its own.
  bool ipv6_effective = false;
  // The user's global excludes, grown by the downloaded excluded lists and
  // the excluded community lists.
  config_list excluded_domains;
  config_list excluded_ips;
  config_list excluded_geoip_cidrs;  // ranges of the excluded countries
  // The Clash API secret in force: the configured one, or the one the build
  // generated and stored when the panel is on without one.
  config_text clash_api_secret;
  // Whether the engine's TProxy inbounds carry the UDP NAT options: -1 until
  // the apply's first build settles it, then 0 or 1 for its rebuilds.
  int tproxy_udp_nat_options = -1;
};

struct apply_build {
  apply_build() = default;
  // Sized for the configuration an apply runs on: one section_build per
  // section, by position, each started from its section, and the
  // configuration-wide results starting from what the loader read (the
  // user's own excludes, IPv6 as the loaded sections ask, the configured
  // Clash API secret).
  explicit apply_build(const config_record &config);

  // One per section of the applied configuration, by position.
  std::vector<section_build> sections;
  config_results global;
  endpoint_inventory_ptr endpoint_inventory;
  // The fingerprint of the nft table this apply installed, taken from the
  // very batch the kernel got; 0 until the table is in place, and for a
  // table one of whose sets was left without its refused elements.
  uint64_t nft_table_fingerprint = 0;
};
using apply_build_ptr = std::unique_ptr<apply_build>;

// A section of the configuration beside what the apply builds for it.
template <typename Build>
struct section_with_build {
  const section_record *section;
  Build &build;
};

// The sections of a configuration paired by position with their builds, for
// a range-for: `for (auto [s, b] : sections_with_builds(*config, build))`.
template <typename Build>
class sections_with_builds_range {
 public:
  class iterator {
   public:
    iterator(const config_section_ptr *section, Build *build) : section_(section), build_(build) {}
    section_with_build<Build> operator*() const { return {section_->get(), *build_}; }
    iterator &operator++() {
      ++section_;
      ++build_;
      return *this;
    }
    bool operator!=(const iterator &other) const { return section_ != other.section_; }

   private:
    const config_section_ptr *section_;
    Build *build_;
  };

  sections_with_builds_range(const std::vector<config_section_ptr> &sections, Build *builds)
      : sections_(sections), builds_(builds) {}
  iterator begin() const { return {sections_.data(), builds_}; }
  iterator end() const { return {sections_.data() + sections_.size(), builds_ + sections_.size()}; }

 private:
  const std::vector<config_section_ptr> &sections_;
  Build *builds_;
};

inline sections_with_builds_range<section_build> sections_with_builds(const config_record &config, apply_build &build) {
  assert(build.sections.size() == config.sections.size());
  return {config.sections, build.sections.data()};
}
inline sections_with_builds_range<const section_build> sections_with_builds(const config_record &config,
                                                                           const apply_build &build) {
  assert(build.sections.size() == config.sections.size());
  return {config.sections, build.sections.data()};
}

// Starts a build from its section as the load left it: the marks of the load
// and the settings the apply settles for itself.
void section_build_start(section_build &build, const section_record &section);

// The build of a section of the configuration; none for a section the
// configuration does not hold (a carrier's private section).
section_build *apply_build_section(apply_build &build, const config_record &config, const section_record *section);
const section_build *apply_build_section(const apply_build &build, const config_record &config,
                                         const section_record *section);

// Whether IPv6 is in force as the apply stands now: the engine's switch, or
// the own ipv6_enabled of a section the apply keeps enabled.
bool config_ipv6_effective(const config_record *config, const apply_build &build);

// A section that lives outside any configuration's sections (a carrier's
// private section, a stand-in a stage makes for a moment), kept with the build
// that stands beside it. A default build matches a default section; whoever
// changes a setting the build settles (section_build_start) after
// making the pair starts the build again or sets it too.
struct standalone_section {
  section_record_ptr section;
  section_build build;
};
using standalone_section_ptr = std::shared_ptr<standalone_section>;
