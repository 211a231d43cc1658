// The proxy facts: a fixed catalogue of 165 named facts (proxy, runtime and
// route scope) and the fact set of one proxy, against which the soft routing
// and decision rules are evaluated. Also the xhttp settings presence scan the
// builder uses.
#pragma once

#include "platform/json_ptr.h"
#include "proxy/canonical_proxy.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

enum : uint32_t { PROXY_FACT_SCOPE_PROXY = 0, PROXY_FACT_SCOPE_RUNTIME = 1, PROXY_FACT_SCOPE_ROUTE = 2 };
enum : uint32_t { PROXY_FACT_BOOL = 0, PROXY_FACT_STRING = 1 };

constexpr size_t PROXY_FACT_COUNT = 165;
constexpr uint32_t PROXY_FACT_PROXY_LAST = 151;

// Written {id, name, scope, value type}; held name first with the small
// codes packed, 16 bytes a row instead of 24.
struct proxy_fact_row {
  constexpr proxy_fact_row(uint32_t id, const char *name, uint32_t scope, uint32_t value_type)
      : name(name), id(id), scope(static_cast<uint8_t>(scope)), value_type(static_cast<uint8_t>(value_type)) {}
  const char *name;
  uint32_t id;
  uint8_t scope;
  uint8_t value_type;
};
extern const proxy_fact_row proxy_fact_catalog[PROXY_FACT_COUNT];

// One entry per fact id. String values are borrowed: they point into the
// record the set was built from (or at constant text), so a set is valid only
// while that record lives unchanged.
struct ProxyFactEntry {
  uint8_t present = 0;
  uint32_t value_type = 0;
  uint8_t bool_value = 0;
  const char *string_value = nullptr;
};
struct ProxyFactSet {
  ProxyFactEntry entries[PROXY_FACT_COUNT];
};

const proxy_fact_row *proxy_fact_lookup(uint32_t id);
const proxy_fact_row *proxy_fact_lookup_name(std::string_view name);
int proxy_fact_set_build(const CanonicalProxy *proxy, ProxyFactSet *set);
void proxy_fact_set_bool(ProxyFactSet *set, uint32_t id, bool value);
void proxy_fact_set_string(ProxyFactSet *set, uint32_t id, const char *text);

int text_is_set(const char *text);
int json_object_has_member(json_object *value, const char *key);
int xhttp_extra_xmux_has(json_object *extra, const char *key);

constexpr size_t XHTTP_PRESENCE_FLAGS = 30;
struct XhttpSettingsPresence {
  uint8_t flags[XHTTP_PRESENCE_FLAGS] = {};
  const char *mode = nullptr;  // borrowed from the scanned object
};
// Flag order: path, host, headers, the eight padding keys, the four session
// keys, the four uplink keys, the five stream keys, the six xmux keys.
void xhttp_settings_scan_keys(json_object *value, XhttpSettingsPresence *out);
// The parsed extra of an xhttp record and its effective mode (static text or
// none); 0 with the xhttp error text otherwise.
int xhttp_extra_parse_with_mode(const ProxyConfig *record, json_ptr *extra, const char **mode);
