// The applied DNS runtime: what a live 10-dns.json says about the engine's
// DNS, and how the recorded hash confirms (or stops confirming) that file.
#include "dns/dns_applied_runtime.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "core/json_helpers.h"
#include "core/runtime_state.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_runtime_record.h"
#include "json_test_util.h"

namespace {

std::string dns_doc(const std::string &main, const std::string &bootstrap = "") {
  return "{\"dns\":{\"servers\":[" + main + (bootstrap.empty() ? "" : "," + bootstrap) + "]}}";
}

uint32_t crc_of(const std::string &text) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

class AppliedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_recovery_cache_applied_runtime(nullptr);
    for (const char *dir : {"tmp/kestrelix/sing-box.d", "tmp/stage"}) std::filesystem::create_directories(root_.path(dir));
  }
  void TearDown() override { dns_recovery_cache_applied_runtime(nullptr); }
  void write_live(const std::string &text) { root_.write("tmp/kestrelix/sing-box.d/10-dns.json", text); }
  std::string stored_hash() {
    std::optional<std::string> text = runtime_state_get_dns_recovery_json("applied_runtime");
    if (!text) return "";
    json_ptr doc = parse(text->c_str());
    const char *hash = json_get_string(doc.get(), "hash");
    return hash ? hash : "";
  }
  dns_catalog_root root_;
};

TEST_F(AppliedRuntime, ParsesTheEngineDnsDocument) {
  const std::string boot = R"({"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8","detour":"proxy-a"})";
  struct row {
    std::string doc;
    int ok;
    const char *type, *spec, *main_detour, *bootstrap_detour;
  } rows[] = {
      {dns_doc(R"({"tag":"dns-main","type":"https","server":"dns.test"})", boot), 1, "doh", "dns.test|443|", "",
       "proxy-a"},
      {dns_doc(R"({"tag":"dns-main","type":"https","server":"dns.test","server_port":0,"path":"/q"})", boot), 1,
       "doh", "dns.test|443|/q", "", "proxy-a"},
      {dns_doc(R"({"tag":"dns-main","type":"tls","server":"dns.test","server_port":70000,"detour":"direct-out"})",
               boot),
       1, "dot", "dns.test|853|", "", "proxy-a"},
      {dns_doc(R"({"tag":"dns-main","type":"udp","server":"1.1.1.1","server_port":5353,"detour":"vpn"})"), 1, "udp",
       "1.1.1.1|5353|", "vpn", ""},
      // An encrypted main needs its bootstrap entry.
      {dns_doc(R"({"tag":"dns-main","type":"quic","server":"dns.test"})"), 0, "", "", "", ""},
      {dns_doc(R"({"tag":"dns-main","type":"carrier-pigeon","server":"dns.test"})"), 0, "", "", "", ""},
      {dns_doc(R"({"tag":"dns-main","type":"udp","server":""})"), 0, "", "", "", ""},
      {dns_doc(R"({"tag":"other","type":"udp","server":"1.1.1.1"})"), 0, "", "", "", ""},
      {dns_doc(R"({"tag":"dns-main","type":"udp","server":")" + std::string(700, 'a') + "\"}"), 0, "", "", "", ""},
      {R"({"dns":{}})", 0, "", "", "", ""},
  };
  for (const row &r : rows) {
    json_ptr doc = parse(r.doc.c_str());
    dns_applied_runtime out;
    ASSERT_EQ(dns_recovery_parse_dns_runtime(doc.get(), &out), r.ok) << r.doc;
    if (!r.ok) continue;
    EXPECT_STREQ(out.main_type, r.type) << r.doc;
    EXPECT_STREQ(out.main_spec, r.spec) << r.doc;
    EXPECT_STREQ(out.main_detour, r.main_detour) << r.doc;
    EXPECT_STREQ(out.bootstrap_detour, r.bootstrap_detour) << r.doc;
  }
}

TEST_F(AppliedRuntime, RecordedHashConfirmsTheLiveFileUntilItChanges) {
  const std::string text = dns_doc(R"({"tag":"dns-main","type":"udp","server":"127.0.0.9"})");
  write_live(text);
  EXPECT_EQ(dns_runtime_info_available(), 0);  // nothing recorded yet
  ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  char expected[16];
  snprintf(expected, sizeof expected, "%08x", crc_of(text));
  EXPECT_EQ(stored_hash(), expected);
  dns_applied_runtime info;
  ASSERT_EQ(dns_runtime_info_read(&info), 1);
  EXPECT_STREQ(info.main_spec, "127.0.0.9|53|");
  int kind = 0;
  EXPECT_EQ(dns_runtime_main_transport_kind(&kind), 1);
  EXPECT_EQ(kind, 2);

  // A fresh process knows only the persisted hash, and that is enough.
  dns_recovery_cache_applied_runtime(nullptr);
  EXPECT_EQ(dns_runtime_info_available(), 1);

  // A staged build with the same DNS changes nothing; another one does.
  root_.write("tmp/stage/10-dns.json", text);
  EXPECT_EQ(dns_recovery_runtime_differs(root_.path("tmp/stage").c_str()), 0);
  root_.write("tmp/stage/10-dns.json", dns_doc(R"({"tag":"dns-main","type":"udp","server":"127.0.0.10"})"));
  EXPECT_EQ(dns_recovery_runtime_differs(root_.path("tmp/stage").c_str()), 1);

  // A hand edit of the live file is not what the engine loaded.
  write_live(text + " ");
  EXPECT_EQ(dns_runtime_info_available(), 0);
  kind = 7;
  EXPECT_EQ(dns_runtime_main_transport_kind(&kind), 0);
  EXPECT_EQ(kind, 7);

  ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  EXPECT_EQ(dns_runtime_info_available(), 1);
  dns_recovery_forget_applied_runtime();
  EXPECT_EQ(dns_runtime_info_available(), 0);
  EXPECT_EQ(stored_hash(), "");
  EXPECT_EQ(dns_recovery_runtime_differs(root_.path("tmp/stage").c_str()), 1);
}

TEST_F(AppliedRuntime, UnreadableLiveFileForgetsTheRuntime) {
  write_live(dns_doc(R"({"tag":"dns-main","type":"udp","server":"127.0.0.9"})"));
  ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  write_live("{not json");
  EXPECT_EQ(dns_recovery_record_applied_runtime(), 0);
  EXPECT_TRUE(logged("Failed to read applied sing-box DNS config from /tmp/kestrelix/sing-box.d"));
  EXPECT_EQ(dns_applied_runtime_cached(nullptr), 0);
  EXPECT_EQ(stored_hash(), "");
}

}  // namespace
