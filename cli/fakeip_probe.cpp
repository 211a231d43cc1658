// FakeIP probe domains of the routing sections (see fakeip_probe.h).
#include "cli/fakeip_probe.h"

#include <cstring>

#include "cli/diagnostics_common.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kPackage = "kestrelix";

struct probe_row {
  const char *pattern;
  const char *domain;
};
// First match wins: "geoblock" must come before its substring "block".
const probe_row kProbeDomains[] = {
    {"youtube", "youtube.com"},     {"tiktok", "tiktok.com"},       {"meta", "facebook.com"},
    {"instagram", "instagram.com"}, {"telegram", "telegram.org"},   {"discord", "discord.com"},
    {"twitch", "twitch.tv"},        {"twitter", "twitter.com"},     {"openai", "openai.com"},
    {"cloudflare", "cloudflare.com"}, {"geoblock", "rutracker.org"}, {"block", "rutracker.org"},
    {"spotify", "spotify.com"},     {"notion", "notion.so"},        {"linkedin", "linkedin.com"},
    {"medium", "medium.com"},       {"reddit", "reddit.com"},       {"netflix", "netflix.com"},
    {"gaming", "store.steampowered.com"},
};

// The first word of a domain list's first value (blank, tab, CR or LF end
// it), at most 255 characters.
std::string first_word(const char *package, const char *section, const char *option, size_t max) {
  std::string text(max + 1, '\0');
  if (kx_uci_get_list(package, section, option, text.data(), text.size()) != 0) return {};
  text.resize(strlen(text.c_str()));
  size_t end = text.find_first_of(" \t\r\n");
  if (end != std::string::npos) text.resize(end);
  return text.substr(0, 255);
}

int first_fakeip_section(const char *section, void *user) {
  auto *found = static_cast<std::string *>(user);
  if (!found->empty() || kx_uci_get_bool(kPackage, section, "enabled", 1) != 1) return 0;
  if (!cli_diagnostics_section_not_block(section) || kx_uci_get_bool(kPackage, section, "disable_fakeip", 0) == 1)
    return 0;
  *found = cli_diagnostics_section_probe_domain(section);
  return 0;
}

}  // namespace

std::string fakeip_probe_domain_for_lists(const char *community_lists) {
  if (!community_lists || !*community_lists) return {};
  for (const probe_row &row : kProbeDomains)
    if (strstr(community_lists, row.pattern)) return row.domain;
  return {};
}

std::string cli_diagnostics_section_probe_domain(const char *section) {
  char lists[512] = {0};
  if (kx_uci_get_list(kPackage, section, "community_lists", lists, sizeof lists) == 0) {
    std::string domain = fakeip_probe_domain_for_lists(lists);
    if (!domain.empty()) return domain;
  }
  std::string domain = first_word(kPackage, section, "user_domains", 1023);
  if (domain.empty()) domain = first_word(kPackage, section, "user_domains_text", 1023);
  return domain;
}

std::string cli_diagnostics_fakeip_probe_name() {
  std::string found;
  kx_uci_foreach_section(kPackage, "section", first_fakeip_section, &found);
  return found;
}
