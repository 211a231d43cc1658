// Parental-control conntrack flush against real conntrack entries in the
// test's own network namespace: the controlled devices' flows (by address
// and by MAC through the neighbour table) go, another device's stay.
#include "firewall/pc_conntrack_flush.h"

#include <gtest/gtest.h>

#include "config/config_record.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

// A UDP flow from the address, as conntrack lists it.
void add_flow(const std::string &src) {
  ASSERT_EQ(sh("conntrack -I -s " + src + " -d 10.61.0.1 -p udp --sport 4000 --dport 53 --timeout 300 >/dev/null 2>&1"), 0) << src;
}
bool has_flow(const std::string &src) { return sh_out("conntrack -L 2>/dev/null; conntrack -L -f ipv6 2>/dev/null").find("src=" + src + " ") != std::string::npos; }

config_record_ptr pc_config() {
  config_record_ptr c(new config_record());
  section_record_ptr s(new section_record());
  s->uci_name = "kids";
  s->connection_type = SECTION_TYPE_BLOCK;
  s->parental_control = true;
  s->start_time = std::string("22:00");
  s->stop_time = std::string("07:00");
  s->weekdays = std::string("MON Friday");
  s->source_ips = arr(R"(["10.61.0.20", "10.61.0.20", "10.61.0.0/24", "10.61.0.21"])");
  s->source_macs = arr(R"(["aa:bb:cc:00:00:30", "aa-bb:cc:00:00:31"])");
  c->sections.push_back(std::move(s));
  return c;
}

TEST(pc_ct_flush, FlushesTheControlledDevicesAtTheStartMinuteOnly) {
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(sh("ip link add br-lan type veth peer name br-lan-p && ip link set br-lan up && ip link set br-lan-p up && "
               "ip addr add 10.61.0.1/24 dev br-lan"),
            0);
  // The MAC device, a device whose entry failed, and another device.
  ASSERT_EQ(sh("ip neigh add 10.61.0.30 lladdr aa:bb:cc:00:00:30 dev br-lan nud permanent && "
               "ip -6 neigh add fd00:61::30 lladdr aa:bb:cc:00:00:30 dev br-lan nud permanent && "
               "ip neigh add 10.61.0.40 lladdr aa:bb:cc:00:00:40 dev br-lan nud permanent"),
            0);
  log_capture_start();
  config_record_ptr c = pc_config();
  auto fill = [] {
    for (const char *ip : {"10.61.0.20", "10.61.0.21", "10.61.0.30"}) add_flow(ip);
  };
  fill();
  add_flow("10.61.0.40");
  ASSERT_EQ(sh("conntrack -I -s fd00:61::30 -d fd00:61::1 -p udp --sport 4000 --dport 53 --timeout 300 >/dev/null 2>&1"), 0);

  ASSERT_TRUE(has_flow("fd00:61::30"));
  // Another minute, or a day not listed: nothing happens.
  EXPECT_EQ(pc_ct_flush_run(c.get(), "22:01", 1), 0);
  EXPECT_EQ(pc_ct_flush_run(c.get(), "22:00", 2), 0);
  EXPECT_TRUE(has_flow("10.61.0.20"));

  // Monday 22:00: the listed addresses and the MAC's neighbours go; the bad
  // entries are skipped without failing the run.
  EXPECT_EQ(pc_ct_flush_run(c.get(), "22:00", 1), 0);
  for (const char *gone : {"10.61.0.20", "10.61.0.21", "10.61.0.30", "fd00:61::30"}) EXPECT_FALSE(has_flow(gone)) << gone;
  EXPECT_TRUE(has_flow("10.61.0.40"));
  EXPECT_EQ(logged_count("PC: flushed conntrack for source IP 10.61.0.20"), 1);
  EXPECT_TRUE(logged("PC: section kids has invalid source_ip '10.61.0.0/24', skipping"));
  EXPECT_TRUE(logged("PC: section kids has invalid source_secret_key 'aa-bb:cc:00:00:31', skipping"));

  // Without flows left, conntrack's "0 flow entries" is not a failure.
  EXPECT_EQ(pc_ct_flush_run(c.get(), "22:00", 5), 0);

  // An inverted section blocks from its stop time: that is its flush minute.
  c->sections[0]->pc_invert = true;
  fill();
  EXPECT_EQ(pc_ct_flush_run(c.get(), "22:00", 1), 0);
  EXPECT_TRUE(has_flow("10.61.0.20"));
  EXPECT_EQ(pc_ct_flush_run(c.get(), "07:00", 1), 0);
  EXPECT_FALSE(has_flow("10.61.0.20"));
  EXPECT_TRUE(has_flow("10.61.0.40"));
  log_capture_stop();
}

TEST(pc_ct_flush, AddressListAndTokens) {
  std::vector<std::string> list;
  EXPECT_EQ(pc_ip_list_add(list, "2001:DB8:0::1"), 1);
  EXPECT_EQ(pc_ip_list_add(list, "2001:db8::1"), 0);  // the same address, canonical text
  EXPECT_EQ(pc_ip_list_add(list, "10.0.0.1; reboot"), -1);
  EXPECT_EQ(list, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(pc_weekday_token_is("MON", 3, "mon"), 1);
  EXPECT_EQ(pc_weekday_token_is("mo", 2, "mon"), 0);
  EXPECT_EQ(pc_weekday_token_is("mon,", 4, "mon"), 0);
  EXPECT_EQ(conntrack_flush_source("1.2.3.4 -F"), -1);
}

}  // namespace
