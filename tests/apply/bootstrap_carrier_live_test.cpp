// The live carrier's document is cut from the running engine's outbounds: the
// dependencies' tags and everything they dial through (detours, group
// members), nothing else; a dangling member or an unusable DNS dependency
// fails the build. A section's live tag comes from its failover, the engine's
// Clash API, or the status document when the Clash API does not answer.
#include "apply/bootstrap_carrier_live.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/logger.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "singbox/singbox_dns.h"

namespace fs = std::filesystem;

namespace {

section_record_ptr section(const char *name, bool enabled = true) {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->enabled = enabled;
  return s;
}

class BootstrapCarrierLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-live-carrier-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/tmp/kestrelix/sing-box.d");
    env.emplace(root);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    // Nothing answers on the engine's Clash API port here.
    config.clash_api_enabled = true;
    config.clash_api_port = 9;
    config.sections.push_back(section("s"));
    config.sections.push_back(section("d"));
    config.sections.push_back(section("off", false));
  }
  void TearDown() override {
    log_capture_stop();
    env.reset();
    fs::remove_all(root);
  }
  void put(const char *relative, const std::string &text) {
    std::ofstream(root + relative, std::ios::trunc) << text;
  }
  // The document's outbound tags in order.
  static std::string tags_of(json_object *doc) {
    std::string out;
    json_object *outbounds = nullptr;
    json_object_object_get_ex(doc, "outbounds", &outbounds);
    for (size_t i = 0; outbounds && i < json_object_array_length(outbounds); ++i) {
      json_object *tag = nullptr;
      json_object_object_get_ex(json_object_array_get_idx(outbounds, i), "tag", &tag);
      out += (out.empty() ? "" : ",") + std::string(json_object_get_string(tag));
    }
    return out;
  }

  std::string root;
  std::optional<env_fake_scope> env;
  config_record config;
};

constexpr const char *kLive = R"({"outbounds":[
  {"type":"direct","tag":"direct-out","routing_mark":131072},
  {"type":"socks","tag":"unrelated","server":"192.0.2.9","server_port":1},
  {"type":"socks","tag":"hop","server":"192.0.2.1","server_port":1},
  {"type":"socks","tag":"a","server":"192.0.2.2","server_port":1,"detour":"hop","domain_resolver":"dns-main-of-engine"},
  {"type":"socks","tag":"b","server":"192.0.2.3","server_port":1},
  {"type":"urltest","tag":"s__section__auto","outbounds":["a","b"]},
  {"type":"selector","tag":"s__section","outbounds":["s__section__auto","a","b"]},
  {"type":"socks","tag":"d__section","server":"192.0.2.4","server_port":1}
]})";

TEST_F(BootstrapCarrierLive, DocumentHoldsTheClosureOfTheDependencies) {
  put("/tmp/kestrelix/sing-box.d/30-outbounds.json", kLive);
  singbox_dns_profile profile;
  singbox_dns_resolve_profile(&config, config.sections[0].get(), &profile);
  config.dns_main_outbound = std::string("d");
  profile.uses_global = true;
  json_ptr doc = bootstrap_live_carrier_config(&config, apply_build(config), config.sections[0].get(), section_build(), &profile, 20001);
  ASSERT_TRUE(doc);
  // Live order; nothing reaches the engine's direct-out, so the carrier
  // adds its own last.
  EXPECT_EQ(tags_of(doc.get()), "hop,a,b,s__section__auto,s__section,d__section,direct-out");
  const std::string text = compact(doc.get());
  EXPECT_EQ(text.find("dns-main-of-engine"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("listen_port":20001)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("final":"s__section")"), std::string::npos) << text;
  EXPECT_TRUE(logged("Bootstrap via section: live route=s__section dns-main=d__section bootstrap-dns=direct-out"));
}

TEST_F(BootstrapCarrierLive, BuildFailures) {
  struct row {
    const char *what, *live, *dns_main, *line, *also = nullptr;
  };
  const row rows[] = {
      {"no live file", nullptr, nullptr, "Bootstrap via section: live outbounds config is unavailable"},
      {"no outbounds array", R"({"route":{}})", nullptr, "Bootstrap via section: live outbounds config is unavailable"},
      {"a member the engine lacks",
       R"({"outbounds":[{"type":"selector","tag":"s__section","outbounds":["gone"]}]})", nullptr,
       "Bootstrap via section: live outbound dependency gone is missing",
       "Bootstrap via section: failed to build live outbound closure for s"},
      {"the section is not in the engine", R"({"outbounds":[{"type":"direct","tag":"direct-out"}]})", nullptr,
       "Bootstrap via section: live runtime outbound for dependency s is unavailable"},
      {"a disabled dns-main section", kLive, "off", "Bootstrap via section: live dns-main dependency off is unavailable"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    fs::remove(root + "/tmp/kestrelix/sing-box.d/30-outbounds.json");
    if (r.live) put("/tmp/kestrelix/sing-box.d/30-outbounds.json", r.live);
    singbox_dns_profile profile;
    singbox_dns_resolve_profile(&config, config.sections[0].get(), &profile);
    profile.uses_global = r.dns_main != nullptr;
    config.dns_main_outbound = r.dns_main ? config_text(std::string(r.dns_main)) : config_text();
    EXPECT_FALSE(bootstrap_live_carrier_config(&config, apply_build(config), config.sections[0].get(), section_build(), &profile, 20001));
    EXPECT_TRUE(logged(r.line)) << r.line;
    EXPECT_TRUE(!r.also || logged(r.also)) << r.also;
  }
}

TEST_F(BootstrapCarrierLive, LiveTagOfASection) {
  put("/tmp/kestrelix/status.json", R"({"s":{"wrapper_tag":"s-wrap","primary_outbound_tag":"s-primary"},)"
                                    R"("d":{"outbound_tags":["d-0","d-1"]},"_globals":{}})");
  section_record_ptr failover = section("f");
  failover->failover_enabled = true;
  apply_build build(config);
  section_build failover_build;
  section_build_start(failover_build, *failover);
  struct row {
    const section_record *section;
    const section_build &build;
    bool found;
    const char *tag;
  };
  const row rows[] = {
      {config.sections[0].get(), build.sections[0], true, "s-wrap"},  // the Clash API is down: the status document
      {config.sections[1].get(), build.sections[1], true, "d-0"},
      {config.sections[2].get(), build.sections[2], false, ""},
      {failover.get(), failover_build, true, "f__main"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.section->uci_name);
    std::string tag;
    EXPECT_EQ(bootstrap_section_live_tag(&config, build, r.section, r.build, &tag), r.found);
    if (r.found) {
      EXPECT_EQ(tag, r.tag);
    }
  }
}

TEST_F(BootstrapCarrierLive, TargetSectionValidForTheLiveRuntime) {
  EXPECT_TRUE(bootstrap_target_section_valid(&config, "s", 0));
  EXPECT_TRUE(bootstrap_target_section_valid(&config, "off", 1));
  EXPECT_FALSE(bootstrap_target_section_valid(&config, "absent", 1));
  EXPECT_FALSE(bootstrap_target_section_valid(&config, "", 1));
  EXPECT_FALSE(bootstrap_target_section_valid(&config, "bootstrap-whitelist", 1));
  EXPECT_TRUE(bootstrap_target_section_valid(&config, "bootstrap-whitelist", 2));
}

}  // namespace
