// Which domain a section is probed with for FakeIP: the first service its
// community lists name ("geoblock" is not taken for "block"), else the first
// word of its own domains.
#include "cli/fakeip_probe.h"

#include <gtest/gtest.h>

#include "dns/dns_catalog_fixture.h"

namespace {

TEST(FakeipProbe, DomainOfTheSectionsListsOrOwnDomains) {
  dns_catalog_root tree;
  tree.write_package(
      "config section 'geo'\n\tlist community_lists 'geoblock'\n"
      "config section 'plain'\n\tlist community_lists 'block'\n"
      "config section 'first'\n\tlist community_lists 'unknown_list'\n\tlist community_lists 'telegram'\n"
      "config section 'own'\n\tlist community_lists 'unknown_list'\n\tlist user_domains 'example.org other.org'\n"
      "\tlist user_domains 'second.org'\n"
      "config section 'text'\n\toption user_domains_text 'text.example\tmore.example'\n"
      "config section 'none'\n\toption enabled '1'\n"
      "config section 'off'\n\toption disable_fakeip '1'\n\tlist community_lists 'youtube'\n");
  struct row {
    const char *section, *domain;
  } rows[] = {
      {"geo", "rutracker.org"}, {"plain", "rutracker.org"}, {"first", "telegram.org"},
      {"own", "example.org"},   {"text", "text.example"},   {"none", ""},
  };
  for (const row &r : rows) EXPECT_EQ(cli_diagnostics_section_probe_domain(r.section), r.domain) << r.section;
  EXPECT_EQ(fakeip_probe_domain_for_lists("my_youtube_list"), "youtube.com");
  // The report's probe name comes from the first section that uses FakeIP.
  EXPECT_EQ(cli_diagnostics_fakeip_probe_name(), "rutracker.org");
}

}  // namespace
