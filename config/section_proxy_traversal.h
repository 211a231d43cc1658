// The walk over the proxies an apply parsed for the sections: each section's
// pool members, failover proxies and chain proxy, and a section outside the
// configuration (the bootstrap carrier) taking part once. The engines'
// generators and the apply pipeline all walk the same way.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "proxy/proxy_config.h"

using section_proxy_fn = int (*)(ProxyConfig *proxy, const section_record *section, void *data);
// Pool members, failover proxy, failover pool, chain proxy of an enabled
// section; 1 when every call gave 1, else the last failing value.
int section_for_each_proxy(const section_record *section, section_build &b, section_proxy_fn fn, void *data);
// 0 for no section; 1 for no configuration; 0 when the section is one of the
// configuration's (the same record or the same UCI name); else 1.
int section_proxy_runtime_is_outside_config(const config_record *config, const section_record *section);
// The extra section's proxies when it is outside the configuration, then
// every section's (with its build in `build`).
int section_proxy_runtime_for_each_proxy(const config_record *config, apply_build &build, standalone_section *extra,
                                         section_proxy_fn fn, void *data);
// The same walk for a reader that changes nothing.
using section_proxy_view_fn = int (*)(const ProxyConfig *proxy, const section_record *section, void *data);
int section_proxy_runtime_for_each_proxy_view(const config_record *config, const apply_build &build,
                                              const standalone_section *extra, section_proxy_view_fn fn, void *data);
