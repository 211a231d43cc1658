// The record walk the change fingerprint hashes: a value and its state are
// walked as two entries, the state under "<field>_state" as its number, so
// the bytes hashed for an unchanged record stay what they always were.
#include "proxy/proxy_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Every entry as "name=value", numbers in decimal.
struct recorder {
  std::vector<std::string> entries;
  void operator()(const char *name, const std::string &v) { entries.push_back(std::string(name) + "=" + v); }
  void operator()(const char *name, bool v) { entries.push_back(std::string(name) + "=" + (v ? "true" : "false")); }
  void operator()(const char *name, int32_t v) { entries.push_back(std::string(name) + "=" + std::to_string(v)); }
  void operator()(const char *name, uint32_t v) { entries.push_back(std::string(name) + "=" + std::to_string(v)); }
};

std::vector<std::string> walk(const ProxyConfig &r) {
  recorder rec;
  proxy_fields_walk(r, rec);
  return rec.entries;
}

size_t index_of(const std::vector<std::string> &entries, const std::string &entry) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == entry) return i;
  ADD_FAILURE() << "not walked: " << entry;
  return entries.size();
}

TEST(ProxyFieldsWalk, StatesAndSwitchesKeepTheirNumbers) {
  ProxyConfig r;
  r.ws->path = {"/a", proxy_field_state::set};
  r.ws->host = {"", proxy_field_state::empty};
  r.kcp->mtu = {0, proxy_field_state::invalid};
  r.grpc->extended_state = proxy_field_state::invalid;
  r.utls_state = proxy_toggle::off;
  r.tls->ech_state = proxy_toggle::on;
  r.security = {"tls", proxy_field_state::set};
  const std::vector<std::string> entries = walk(r);
  const std::pair<const char *, const char *> cases[] = {
      {"path=/a", "path_state=2"},        {"host=", "host_state=1"},
      {"mtu=0", "mtu_state=3"},           {"permit_without_stream_state=0", "extended_state=3"},
      {"alter_id=0", "utls_state=2"},     {"ech_query_server_name=", "ech_state=1"},
  };
  for (const auto &c : cases) {
    size_t before = index_of(entries, c.first);
    EXPECT_EQ(index_of(entries, c.second), before + 1) << c.first << " then " << c.second;
  }
  // The inline states come before the inline texts, as the members once were.
  EXPECT_LT(index_of(entries, "security_state=2"), index_of(entries, "security=tls"));
}

TEST(ProxyFieldsWalk, EveryValueWithAStateIsWalkedTwice) {
  ProxyConfig r;
  const std::vector<std::string> entries = walk(r);
  // One entry per member the record had when each state was a member of its
  // own: 33 inline, then each group's, in declared order.
  EXPECT_EQ(entries.size(), 33u + 14 + 8 + 4 + 6 + 15 + 8 + 18 + 12 + 8 + 11 + 38 + 12 + 3);
}

}  // namespace
