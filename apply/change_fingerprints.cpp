// Applied-state memory (see change_fingerprints.h). The content fingerprints
// of the lists are not part of this build yet: they read as "unknown", so a
// reload never skips the lists work.
#include "apply/change_fingerprints.h"

#include <mutex>

#include "core/unavailable.h"

namespace {

struct applied_values {
  uint64_t nft = 0;
  uint64_t lists = 0;
  std::string lists_label;
};

std::mutex applied_mutex;
applied_values applied;

}  // namespace

uint64_t lists_input_fingerprint(const config_record *) {
  feature_unavailable("config_reload", "list input fingerprints");
  return 0;
}

uint64_t lists_artifacts_fingerprint() {
  feature_unavailable("config_reload", "list artifact fingerprints");
  return 0;
}

std::string lists_runtime_state_label(const config_record *) { return {}; }

void config_record_applied_lists_state(const config_record *config) {
  const uint64_t fingerprint = config ? lists_input_fingerprint(config) : 0;
  const std::string label = config ? lists_runtime_state_label(config) : std::string();
  std::lock_guard<std::mutex> lock(applied_mutex);
  applied.lists = fingerprint;
  applied.lists_label = label;
}

uint64_t config_applied_lists_fingerprint() {
  std::lock_guard<std::mutex> lock(applied_mutex);
  return applied.lists;
}

std::string config_applied_lists_label() {
  std::lock_guard<std::mutex> lock(applied_mutex);
  return applied.lists_label;
}

uint64_t config_applied_nft_fingerprint() {
  std::lock_guard<std::mutex> lock(applied_mutex);
  return applied.nft;
}

void config_set_applied_nft_fingerprint(uint64_t fingerprint) {
  std::lock_guard<std::mutex> lock(applied_mutex);
  applied.nft = fingerprint;
}

void config_forget_applied_fingerprints() {
  std::lock_guard<std::mutex> lock(applied_mutex);
  applied = {};
}

int config_count_enabled_sections(const config_record *config) {
  if (!config) return 0;
  int count = 0;
  for (const auto &section : config->sections)
    if (section && section->enabled) ++count;
  return count;
}
