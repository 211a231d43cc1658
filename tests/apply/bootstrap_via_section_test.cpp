// Which sections may carry the daemon's own way out: a named target decides
// alone (a disabled one leaves nothing, with no fallback to others), an
// absent one lets every eligible section in, OpenFlux never carries it, and
// a chain through a subscription proxy only beside a running main sing-box.
// Job keys follow the carrier's DNS settings.
#include "apply/bootstrap_via_section.h"

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"

namespace {

section_record_ptr section(const char *name, bool enabled = true, uint32_t type = SECTION_TYPE_PROXY,
                           const char *proxy_type = "url") {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->enabled = enabled;
  s->connection_type = type;
  s->proxy_config_type = std::string(proxy_type);
  return s;
}

config_record_ptr config_of_sections() {
  config_record_ptr c(new config_record());
  c->sections.push_back(section("off", false));
  c->sections.push_back(section("blk", true, SECTION_TYPE_BLOCK));
  c->sections.push_back(section("of", true, SECTION_TYPE_PROXY, "openflux"));
  section_record_ptr chained = section("chain");
  chained->chain_type = std::string("proxy");
  chained->chain_proxy_type = std::string("subscription");
  c->sections.push_back(std::move(chained));
  c->sections.push_back(section("a"));
  c->sections.push_back(section("b", true, SECTION_TYPE_URLTEST));
  return c;
}

TEST(BootstrapViaSection, Candidates) {
  config_record_ptr c = config_of_sections();
  struct row {
    const char *target;
    bool live;
    std::vector<std::string> names;
    bool matched, usable;
  };
  const row rows[] = {
      {"", false, {"a", "b"}, false, false},
      {"", true, {"chain", "a", "b"}, false, false},
      {"missing", false, {"a", "b"}, false, false},
      {"off", false, {}, true, false},
      {"of", false, {}, true, true},
      {"chain", false, {}, true, true},
      {"chain", true, {"chain"}, true, false},
      {"b", false, {"b"}, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.target) + (r.live ? " live" : " cold"));
    bootstrap_candidates out;
    ASSERT_EQ(bootstrap_via_section_candidates(c.get(), apply_build(*c), r.live, r.target, &out), 0);
    EXPECT_EQ(out.names, r.names);
    EXPECT_EQ(out.target_matched, r.matched);
    EXPECT_EQ(out.target_usable, r.usable);
  }
  // A section the apply switched off carries nothing, named or not.
  apply_build build(*c);
  build.sections[4].enabled = false;  // "a"
  bootstrap_candidates out;
  ASSERT_EQ(bootstrap_via_section_candidates(c.get(), build, false, "", &out), 0);
  EXPECT_EQ(out.names, std::vector<std::string>{"b"});
  ASSERT_EQ(bootstrap_via_section_candidates(c.get(), build, false, "a", &out), 0);
  EXPECT_TRUE(out.names.empty());
  EXPECT_TRUE(out.target_matched);
  EXPECT_FALSE(out.target_usable);
  config_record_ptr empty(new config_record());
  EXPECT_EQ(bootstrap_via_section_candidates(empty.get(), apply_build(*empty), false, "", &out), -1);
}

TEST(BootstrapViaSection, JobKeyFollowsTheCarrierSettings) {
  config_record_ptr c = config_of_sections();
  const section_record *a = c->sections[4].get();
  const apply_build build(*c);
  const section_build &b = build.sections[4];
  const std::string key = bootstrap_section_job_key(c.get(), build, a, b, 19999);
  EXPECT_EQ(key.rfind("section:cold:a:", 0), 0u) << key;
  EXPECT_EQ(key, bootstrap_section_job_key(c.get(), build, a, b, 19999));
  EXPECT_NE(key, bootstrap_section_job_key(c.get(), build, a, b, 20001));
  c->dns_strategy = std::string("prefer_ipv6");
  EXPECT_NE(key, bootstrap_section_job_key(c.get(), build, a, b, 19999));
}

}  // namespace
