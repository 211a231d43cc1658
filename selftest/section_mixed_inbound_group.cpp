// The section_mixed_inbound group: the plain HTTP/SOCKS listeners a section
// gets in the sing-box configuration, built by the real section builder.
#include <sys/socket.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/status_cache.h"
#include "core/interface_control.h"
#include "selftest/case_report.h"
#include "selftest/json_assertions.h"
#include "selftest/section_fixtures.h"
#include "selftest/selftest_groups.h"
#include "singbox/section_build.h"

namespace {

constexpr const char *kTestingUrl = "http://connectivity.example.com/generate_204";
// A wildcard listener serves the whole network, so the builder takes one
// only with credentials: the wildcard rows carry fixture ones.
constexpr const char *kFixtureUser = "selftest-user";
constexpr const char *kFixturePassword = "selftest-fixture-password";

struct listener {
  const char *suffix;  // after "mixed-<section>-"
  const char *listen;  // none: the listener must be absent
  int port;            // -1: not compared
};

struct mixed_case {
  const char *section;
  uint32_t port;
  std::initializer_list<const char *> listen;
  bool credentials;
  std::initializer_list<listener> expected;
  const char *label;
};

const mixed_case kMixedCases[] = {
    {"mixed_listen", 29871, {"192.0.2.10", "2001:db8::10"}, false,
     {{"localhost", "127.0.0.1", 29871}, {"0", "192.0.2.10", -1}, {"1", "2001:db8::10", -1}},
     "section mixed proxy listens on localhost and selected IPv4/IPv6 addresses"},
    {"mixed_wildcard", 29872, {"0.0.0.0", "192.0.2.10", "2001:db8::10"}, true,
     {{"0", "0.0.0.0", -1}, {"2", "2001:db8::10", -1}, {"localhost", nullptr, -1}, {"1", nullptr, -1}},
     "IPv4 wildcard mixed listener preserves selected IPv6 addresses"},
    {"mixed_wildcard6", 29873, {"::", "192.0.2.10"}, true,
     {{"0", "::", -1}, {"localhost", nullptr, -1}, {"1", nullptr, -1}},
     "IPv6 wildcard mixed listener avoids conflicting listeners"},
    {"mixed_open", 29875, {"0.0.0.0", "192.0.2.10"}, false,
     {{"0", nullptr, -1}, {"1", "192.0.2.10", -1}, {"localhost", "127.0.0.1", -1}},
     "mixed listener without credentials never takes a wildcard address"},
};

// The document with one enabled vpn section on eth1, or none.
json_ptr mixed_document(section_record_ptr section, config_record &config) {
  section->connection_type = SECTION_TYPE_VPN;
  section->interface = "eth1";
  section_record *raw = section.get();
  config.sections.push_back(std::move(section));
  apply_build build(config);
  json_ptr doc = sing_box_config_init();
  if (!doc || config_add_section_to_singbox(doc.get(), raw, build.sections.back(), nullptr, false, nullptr, nullptr, false,
                                            &config, build) != 0)
    return nullptr;
  return doc;
}

bool listener_matches(json_object *doc, const char *section, const listener &l) {
  const std::string tag = std::string("mixed-") + section + "-" + l.suffix;
  json_object *inbound = selftest_find_by_tag(selftest_json_member(doc, "inbounds"), tag.c_str());
  if (!l.listen) return inbound == nullptr;
  return selftest_json_member_equals(inbound, "listen", l.listen) &&
         (l.port < 0 || selftest_json_member_int_equals(inbound, "listen_port", l.port));
}

bool run_mixed_case(const mixed_case &row) {
  config_record_ptr config = selftest_config_new();
  config->testing_url = kTestingUrl;
  section_record_ptr section = selftest_section_new(row.section);
  section->mixed_port = row.port;
  section->mixed_listen.assign(row.listen.begin(), row.listen.end());
  if (row.credentials) {
    section->mixed_username = kFixtureUser;
    section->mixed_password = kFixturePassword;
  }
  json_ptr doc = mixed_document(std::move(section), *config);
  if (!doc) return false;
  for (const listener &l : row.expected)
    if (!listener_matches(doc.get(), row.section, l)) return false;
  return true;
}

bool listens_on(json_object *doc, const char *address) {
  json_object *inbounds = selftest_json_member(doc, "inbounds");
  for (size_t i = 0; inbounds && i < json_object_array_length(inbounds); ++i)
    if (selftest_json_member_equals(json_object_array_get_idx(inbounds, i), "listen", address)) return true;
  return false;
}

// Every address of the loopback interface (at least one IPv4 one) gets a
// listener when the section names no address.
bool interface_case() {
  std::vector<iface_addr_t> addresses;
  if (network_list_interface_addresses("lo", &addresses) != 0) return false;
  bool has_ipv4 = false;
  for (const iface_addr_t &a : addresses) has_ipv4 = has_ipv4 || a.family == AF_INET;
  if (!has_ipv4) return false;
  config_record_ptr config = selftest_config_new();
  config->testing_url = kTestingUrl;
  config->source_network_interfaces = config_list{"lo"};
  section_record_ptr section = selftest_section_new("mixed_interface");
  section->mixed_port = 29874;
  json_ptr doc = mixed_document(std::move(section), *config);
  if (!doc) return false;
  for (const iface_addr_t &a : addresses)
    if (!listens_on(doc.get(), a.address)) return false;
  return true;
}

}  // namespace

int selftests_section_mixed_inbound() {
  selftest_cases cases;
  status_cache_reset();
  for (const mixed_case &row : kMixedCases) cases.check(run_mixed_case(row), "%s", row.label);
  cases.check(interface_case(), "section mixed proxy expands an interface to all available IPv4/IPv6 addresses");
  status_cache_reset();
  return cases.summary("section_mixed_inbound");
}
