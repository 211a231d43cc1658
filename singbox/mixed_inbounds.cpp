// Mixed (HTTP and SOCKS) proxy inbounds of a section.
#include "singbox/mixed_inbounds.h"

#include <sys/socket.h>

#include <string>
#include <vector>

#include "config/section_utils.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kSections = "singbox_sections";
constexpr int kDefaultDownloadPort = 19999;

// The section that serves the bootstrap download proxy, and its port. Set
// by the whole build at its start, read by the same build.
struct download_proxy {
  std::string section;
  int port = kDefaultDownloadPort;
};

download_proxy &download() { return process_wide<download_proxy>(); }

struct listen_entry {
  std::string address;
  std::string tag;
  std::string label;
};

struct listen_list {
  std::vector<listen_entry> entries;
  bool error = false;

  int add(const std::string &address, const std::string &tag, const std::string &label) {
    if (address.empty() || tag.empty()) {
      error = true;
      return -1;
    }
    for (const listen_entry &e : entries)
      if (e.address == address) return 0;
    entries.push_back({address.substr(0, 63), tag.substr(0, 127), (label.empty() ? address : label).substr(0, 127)});
    return 1;
  }

  // The number of addresses the interface has, or -1.
  int add_interface(const char *iface, const std::string &tag, bool skip_ipv4) {
    std::vector<iface_addr_t> addresses;
    if (network_list_interface_addresses(iface, &addresses) != 0) {
      error = true;
      return -1;
    }
    int added = 0;
    for (const iface_addr_t &a : addresses) {
      if (skip_ipv4 && a.family == AF_INET) continue;
      const std::string this_tag = added == 0 ? tag : tag + "-" + std::to_string(added);
      const int r = add(a.address, this_tag, iface);
      if (r < 0) return -1;
      if (r > 0) ++added;
    }
    return static_cast<int>(addresses.size());
  }
};

bool is_ipv6_literal(const std::string &text) {
  const size_t percent = text.find('%');
  if (percent == std::string::npos) return is_valid_ipv6(text.c_str());
  const std::string head = text.substr(0, percent);
  return !head.empty() && head.size() <= 63 && percent + 1 < text.size() && is_valid_ipv6(head.c_str());
}

void add_interface_logged(listen_list *list, const char *name, const char *iface, const std::string &tag,
                          bool skip_ipv4) {
  const int n = list->add_interface(iface, tag, skip_ipv4);
  if (n < 0)
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to enumerate mixed proxy interface %s", name, iface);
  else if (n == 0)
    logger_log(LOG_LEVEL_WARN, kSections, "Section %s: mixed proxy skipped for interface %s (no IP addresses)", name,
               iface);
}

void add_route(singbox_config *doc, const section_record *section, section_build &b, const config_record *config, const std::string &tag,
               const char *runtime_tag) {
  section_add_runtime_inbound_tag(section, b, tag.c_str());
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "inbound", json_object_new_string(tag.c_str()));
  section_add_tls_spoof_options(rule.get(), config, section, b);
  sing_box_cm_add_route_rule(doc, std::move(rule), runtime_tag);
}

// The bootstrap download proxy on its fixed port, for the section that
// serves it.
void add_download_proxy(singbox_config *doc, const section_record *section, section_build &b, const config_record *config,
                        const std::string &base, const char *runtime_tag) {
  if (download().section.empty() || download().section != section->uci_name) return;
  const char *name = section->uci_name.c_str();
  logger_log(LOG_LEVEL_INFO, kSections, "Bootstrap: creating download proxy on port %d for section %s",
             download().port, name);
  if (sing_box_cm_add_mixed_inbound(doc, base.c_str(), download().port) != 0) return;
  add_route(doc, section, b, config, base, runtime_tag);
  logger_log(LOG_LEVEL_INFO, kSections, "Section %s: mixed proxy %s:%d -> %s", name, SING_BOX_MIXED_LISTEN,
             download().port, runtime_tag);
}

// A section's mixed proxy: its port, credentials and the addresses it
// listens on.
struct mixed_proxy {
  const section_record *section;
  const char *name;
  std::string base;  // "mixed-<section>", the stem of the inbounds' tags
  int port;
  bool auth;
  listen_list list;
};

mixed_proxy mixed_proxy_of(const section_record *section, const std::string &base) {
  const bool has_user = text_set(section->mixed_username);
  const bool has_password = text_set(section->mixed_password);
  const char *name = section->uci_name.c_str();
  if (has_user && !has_password)
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s: mixed proxy user is set without a password; the proxy runs without authentication", name);
  return mixed_proxy{section, name, base, static_cast<int>(section->mixed_port), has_user && has_password, {}};
}

// An open proxy on every address would serve the whole network (and the
// WAN side): wildcards need credentials.
bool wildcard_allowed(const mixed_proxy &m, const std::string &address) {
  if (m.auth) return true;
  logger_log(LOG_LEVEL_WARN, kSections,
             "Section %s: mixed proxy listen address %s needs a user and a password, ignoring it", m.name,
             address.c_str());
  return false;
}

// The positions of the first allowed IPv6 and IPv4 wildcard, -1 when none.
void find_wildcards(const mixed_proxy &m, int *any_v6, int *any_v4) {
  const config_list &listen = m.section->mixed_listen;
  for (size_t i = 0; i < listen.size(); ++i) {
    const std::string &entry = listen[i];
    if (entry == "::" && *any_v6 < 0 && wildcard_allowed(m, entry)) *any_v6 = static_cast<int>(i);
    if (entry == "0.0.0.0" && *any_v4 < 0 && wildcard_allowed(m, entry)) *any_v4 = static_cast<int>(i);
  }
}

// The listed addresses and interfaces; an IPv4 wildcard stands for every
// IPv4 address, localhost included.
void collect_listed_addresses(mixed_proxy &m, int any_v4) {
  const config_list &listen = m.section->mixed_listen;
  if (any_v4 >= 0) m.list.add("0.0.0.0", m.base + "-" + std::to_string(any_v4), "0.0.0.0");
  for (size_t i = 0; i < listen.size(); ++i) {
    const std::string &entry = listen[i];
    if (entry.empty() || entry == "0.0.0.0" || entry == "::") continue;
    const std::string tag = m.base + "-" + std::to_string(i);
    if (is_valid_ipv4(entry.c_str())) {
      if (any_v4 < 0) m.list.add(entry, tag, entry);
    } else if (is_ipv6_literal(entry)) {
      m.list.add(entry, tag, entry);
    } else {
      add_interface_logged(&m.list, m.name, entry.c_str(), tag, any_v4 >= 0);
    }
  }
  if (any_v4 < 0) m.list.add("127.0.0.1", m.base + "-localhost", "localhost");
}

// Without a listen list: the addresses of the source interfaces and
// localhost, else one fallback address.
void collect_source_interfaces(mixed_proxy &m, const config_record *config) {
  if (config) {
    for (const auto &iface : config->source_network_interfaces) {
      if (iface.empty()) continue;
      add_interface_logged(&m.list, m.name, iface.c_str(), m.base + "-" + iface, false);
    }
  }
  if (!m.list.entries.empty()) {
    m.list.add("127.0.0.1", m.base + "-localhost", "localhost");
  } else if (m.auth) {
    m.list.add("0.0.0.0", m.base, "fallback");
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s: mixed proxy source interfaces unavailable; using 0.0.0.0:%d fallback", m.name, m.port);
  } else {
    m.list.add("127.0.0.1", m.base, "fallback");
    logger_log(LOG_LEVEL_WARN, kSections,
               "Section %s: mixed proxy source interfaces unavailable; using 127.0.0.1:%d fallback", m.name, m.port);
  }
}

void collect_listen_addresses(mixed_proxy &m, const config_record *config) {
  int any_v6 = -1, any_v4 = -1;
  find_wildcards(m, &any_v6, &any_v4);
  if (any_v6 >= 0) m.list.add("::", m.base + "-" + std::to_string(any_v6), "::");
  else if (!m.section->mixed_listen.empty()) collect_listed_addresses(m, any_v4);
  else collect_source_interfaces(m, config);
}

json_object *mixed_inbound(const mixed_proxy &m, const listen_entry &e) {
  json_object *inbound = json_object_new_object();
  json_object_object_add(inbound, "type", json_object_new_string("mixed"));
  json_object_object_add(inbound, "tag", json_object_new_string(e.tag.c_str()));
  json_object_object_add(inbound, "listen", json_object_new_string(e.address.c_str()));
  json_object_object_add(inbound, "listen_port", json_object_new_int(m.port));
  if (m.auth) {
    json_object *users = json_object_new_array();
    json_object *user = json_object_new_object();
    json_object_object_add(user, "username", json_object_new_string(m.section->mixed_username->c_str()));
    json_object_object_add(user, "password", json_object_new_string(m.section->mixed_password->c_str()));
    json_object_array_add(users, user);
    json_object_object_add(inbound, "users", users);
  }
  return inbound;
}

}  // namespace

void singbox_mixed_set_download_section(const char *name, int port) {
  download().section = name ? name : "";
  download().port = port > 0 ? port : kDefaultDownloadPort;
}

void section_add_runtime_inbound_tag(const section_record *section, section_build &b, const char *tag) {
  if (!section || !tag || !*tag) return;
  if (!b.runtime_inbound_tags) {
    b.runtime_inbound_tags = json_ptr(json_object_new_array());
    if (!b.runtime_inbound_tags) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to allocate runtime inbound tag list",
                 section->uci_name.empty() ? "(unknown)" : section->uci_name.c_str());
      return;
    }
  }
  if (!json_string_array_contains(b.runtime_inbound_tags.get(), tag))
    json_object_array_add(b.runtime_inbound_tags.get(), json_object_new_string(tag));
}

void singbox_sections_add_mixed_inbounds(singbox_config *doc, const section_record *section, section_build &b, bool bootstrap_mode,
                                         const config_record *config) {
  if (!doc || !section) return;
  const char *name = section->uci_name.c_str();
  const char *runtime_tag = section_get_outbound_tag(section, b);
  if (!runtime_tag) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: missing runtime route tag for mixed inbound", name);
    return;
  }
  if (section->connection_type == SECTION_TYPE_BLOCK) return;
  const std::string base = "mixed-" + section->uci_name;
  if (bootstrap_mode) {
    add_download_proxy(doc, section, b, config, base, runtime_tag);
    return;
  }
  if (section->mixed_port == 0) return;
  mixed_proxy m = mixed_proxy_of(section, base);
  collect_listen_addresses(m, config);
  if (m.list.error) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to collect mixed proxy listen addresses", name);
    return;
  }
  json_object *inbounds = sing_box_cm_get_or_create_array(doc, "inbounds");
  if (!inbounds) return;
  for (const listen_entry &e : m.list.entries) {
    json_object_array_add(inbounds, mixed_inbound(m, e));
    logger_log(LOG_LEVEL_DEBUG, "sing_box_inbounds", "Added Mixed inbound (full): tag=%s, listen=%s:%d",
               e.tag.c_str(), e.address.c_str(), m.port);
    add_route(doc, section, b, config, e.tag, runtime_tag);
    logger_log(LOG_LEVEL_DEBUG, kSections, "Section %s: mixed inbound %s on %s:%d (%s) -> %s%s", name, e.tag.c_str(),
               e.address.c_str(), m.port, e.label.c_str(), runtime_tag, m.auth ? " (auth)" : "");
  }
}
