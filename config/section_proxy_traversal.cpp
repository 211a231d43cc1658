#include "config/section_proxy_traversal.h"

namespace {

// One walk for both the writing and the read-only callers: Section is
// section_record or const section_record.
template <typename Section, typename Build, typename Fn>
int walk_section(Section *section, Build &b, Fn fn, void *data) {
  if (!section || !b.enabled || !fn) return 1;
  int result = 1;
  auto visit = [&](ProxyConfig *p) {
    if (!p) return;
    int r = fn(p, section, data);
    if (r != 1) result = r;
  };
  for (const ProxyConfigPtr &p : b.parsed_proxies) visit(p.get());
  visit(b.failover_proxy_record.get());
  for (const ProxyConfigPtr &p : b.failover_proxy_records) visit(p.get());
  visit(b.chain_proxy_record.get());
  return result;
}

template <typename Config, typename Build, typename Extra, typename Fn>
int walk_config(Config *config, Build &build, Extra *extra, Fn fn, void *data) {
  int result = 1;
  if (extra && section_proxy_runtime_is_outside_config(config, extra->section.get())) {
    int r = walk_section(extra->section.get(), extra->build, fn, data);
    if (r != 1) result = r;
  }
  if (!config) return result;
  for (auto [section, b] : sections_with_builds(*config, build)) {
    if (!section) continue;
    int r = walk_section(section, b, fn, data);
    if (r != 1) result = r;
  }
  return result;
}

}  // namespace

int section_for_each_proxy(const section_record *section, section_build &b, section_proxy_fn fn, void *data) {
  return walk_section(section, b, fn, data);
}

int section_proxy_runtime_is_outside_config(const config_record *config, const section_record *section) {
  if (!section) return 0;
  if (!config) return 1;
  for (const auto &s : config->sections)
    if (s.get() == section || s->uci_name == section->uci_name) return 0;
  return 1;
}

int section_proxy_runtime_for_each_proxy(const config_record *config, apply_build &build, standalone_section *extra,
                                         section_proxy_fn fn, void *data) {
  return walk_config(config, build, extra, fn, data);
}

int section_proxy_runtime_for_each_proxy_view(const config_record *config, const apply_build &build,
                                              const standalone_section *extra, section_proxy_view_fn fn, void *data) {
  return walk_config(config, build, extra, fn, data);
}
