#include "config/section_proxy_traversal.h"

int section_for_each_proxy(section_record *section, section_proxy_fn fn, void *data) {
  if (!section || !section->enabled || !fn) return 1;
  int result = 1;
  auto visit = [&](ProxyConfig *p) {
    if (!p) return;
    int r = fn(p, section, data);
    if (r != 1) result = r;
  };
  for (ProxyConfigPtr &p : section->parsed_proxies) visit(p.get());
  visit(section->failover_proxy_record.get());
  for (ProxyConfigPtr &p : section->failover_proxy_records) visit(p.get());
  visit(section->chain_proxy_record.get());
  return result;
}

int section_proxy_runtime_is_outside_config(const config_record *config, const section_record *section) {
  if (!section) return 0;
  if (!config) return 1;
  for (const section_record_ptr &s : config->sections)
    if (s.get() == section || s->uci_name == section->uci_name) return 0;
  return 1;
}

int section_proxy_runtime_for_each_proxy(config_record *config, section_record *extra, section_proxy_fn fn,
                                         void *data) {
  int result = 1;
  if (extra && section_proxy_runtime_is_outside_config(config, extra)) {
    int r = section_for_each_proxy(extra, fn, data);
    if (r != 1) result = r;
  }
  for (size_t i = 0; config && i < config->sections.size(); ++i) {
    int r = section_for_each_proxy(config->sections[i].get(), fn, data);
    if (r != 1) result = r;
  }
  return result;
}
