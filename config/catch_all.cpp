// Which sections may catch all traffic, and how the load settles the first
// one (see catch_all.h).
#include "config/catch_all.h"

#include "config/section_utils.h"
#include "core/logger.h"

namespace {

// The lines keep the module name owners may already mute them by.
constexpr const char *kModule = "section_utils";

// The load leaves a section it cannot reach switched off in the record
// itself, so every apply's build starts without it.
void disable_at_load(section_record &section, const char *reason) {
  section.enabled = false;
  section_mark_disabled(section.load_marks, reason);
}

section_record *first_catch_all_as_loaded(config_record &config) {
  for (auto &s : config.sections)
    if (s && s->enabled && section_is_catch_all(s.get())) return s.get();
  return nullptr;
}

// no_sniff needs its own ingress; where the load takes that away it takes
// no_sniff too, and says why.
void disable_no_sniff(section_record *section, const char *code, const char *message) {
  if (!section->no_sniff) return;
  section->no_sniff = false;
  section_add_runtime_override(section, section->load_marks, code, message);
  logger_log(LOG_LEVEL_WARN, kModule, "Section %s: no_sniff disabled for this apply (%s)",
             section->uci_name.c_str(), message ? message : "");
}

}  // namespace

int section_catch_all_eligible(const section_record *section) {
  if (!section || section->dscp_enabled) return 0;
  switch (section->connection_type) {
    case SECTION_TYPE_BLOCK: return section->parental_control ? 0 : 1;
    case SECTION_TYPE_PROXY:
    case SECTION_TYPE_VPN:
    case SECTION_TYPE_URLTEST: return 1;
    default: return 0;
  }
}

int section_is_catch_all(const section_record *section) {
  return section && section->catch_all && section_catch_all_eligible(section) ? 1 : 0;
}

const section_record *config_find_catch_all_section(const config_record *config, const apply_build &build) {
  if (!config) return nullptr;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && b.enabled && section_is_catch_all(s)) return s;
  return nullptr;
}

section_record *sections_resolve_catch_all(config_record *config) {
  if (!config) return nullptr;
  for (auto &s : config->sections)
    if (s) s->load_marks = section_runtime_marks{};

  section_record *catch_all = first_catch_all_as_loaded(*config);
  if (!catch_all) return nullptr;
  const char *name = catch_all->uci_name.c_str();
  logger_log(LOG_LEVEL_INFO, kModule, "Section %s selected as the first terminal catch-all", name);

  bool fakeip_off = true;
  if (config->always_fakeip_enable) {
    fakeip_off = catch_all->disable_fakeip;
    logger_log(LOG_LEVEL_INFO, kModule,
               "engine.always_fakeip_enable=1: preserving legacy catch-all FakeIP behavior for %s (disable_fakeip=%d)",
               name, catch_all->disable_fakeip ? 1 : 0);
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: catch-all forces disable_fakeip=1 for the active runtime chain",
               name);
    if (!catch_all->disable_fakeip) {
      catch_all->disable_fakeip = true;
      section_add_runtime_override(catch_all, catch_all->load_marks, "catch_all_disable_fakeip",
                                   "disable_fakeip normalized to the first catch-all");
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Section %s: disable_fakeip forced to 1 for this apply (active catch-all disables FakeIP globally)",
                 name);
    }
  }
  if (catch_all->per_section_tproxy) {
    catch_all->per_section_tproxy = false;
    section_add_runtime_override(catch_all, catch_all->load_marks, "catch_all_shared_ingress", "shared ingress enforced by first catch-all");
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: per_section_tproxy disabled for this apply (shared ingress enforced by first catch-all)",
               name);
  }
  disable_no_sniff(catch_all, "catch_all_no_sniff_disabled", "shared ingress enforced by first catch-all");

  bool below = false;
  for (auto &s : config->sections) {
    if (!s) continue;
    if (s.get() == catch_all) {
      below = true;
      continue;
    }
    if (!s->enabled) continue;
    if (below) {
      disable_at_load(*s, "section is below the first catch-all and unreachable for this apply");
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: disabled for this apply — it is below the first catch-all section %s",
                 s->uci_name.c_str(), name);
      continue;
    }
    if (s->dscp_enabled) continue;
    if (s->disable_fakeip != fakeip_off) {
      s->disable_fakeip = fakeip_off;
      if (fakeip_off)
        section_add_runtime_override(s.get(), s->load_marks, "catch_all_disable_fakeip", "disable_fakeip normalized to the first catch-all");
      else
        section_add_runtime_override(s.get(), s->load_marks, "catch_all_enable_fakeip", "FakeIP ingress normalized to the first catch-all");
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: disable_fakeip normalized to %d for this apply (first catch-all: %s)",
                 s->uci_name.c_str(), fakeip_off ? 1 : 0, name);
    }
    if (!s->disable_fakeip || !s->per_section_tproxy)
      disable_no_sniff(s.get(), "no_sniff_requires_per_section_tproxy", "requires disable_fakeip=1 and per_section_tproxy=1");
  }
  return catch_all;
}
