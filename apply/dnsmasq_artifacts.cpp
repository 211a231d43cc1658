// Staging the daemon's dnsmasq files is not part of this build yet.
#include "apply/dnsmasq_artifacts.h"

#include "core/unavailable.h"

int config_apply_prepare_networking_prep(const config_record *, bool, uint32_t, networking_prep &prep) {
  networking_prep_clear(prep);
  feature_unavailable("config_reload", "staging the dnsmasq files");
  return -1;
}

void networking_prep_clear(networking_prep &prep) {
  scratch_dir_release(prep.stage);
  prep = networking_prep{};
}

int dns_artifacts_stage_all(const config_record *, dnsmasq_stage &stage, bool) {
  scratch_dir_release(stage);
  feature_unavailable("config_reload", "staging the dnsmasq files");
  return -1;
}

void dnsmasq_artifact_list_to_array(const dnsmasq_stage &stage, std::vector<std::string> &out) {
  out.assign(stage.keep.rbegin(), stage.keep.rend());
}
