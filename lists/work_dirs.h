// Where rule sets and dnsmasq files are written: the live directories, or
// the stage an apply is building (process-wide overrides, set and cleared by
// the apply pipeline only).
#pragma once

#include <string>

// The dnsmasq output directory: the override, else /tmp/dnsmasq.d.
std::string disable_fakeip_output_dir();
// Empty or none clears the override.
void disable_fakeip_set_output_dir(const char *path);
// The rule-set directory override ("" when none is set).
const std::string &disable_fakeip_rulesets_override();
// The rule-set directory: the override, else /tmp/kestrelix/rulesets.
std::string disable_fakeip_rulesets_dir();
void disable_fakeip_set_rulesets_dir(const char *path);
// One directory, 0755; an existing one is success. 0 / -1 (ERR logged).
int disable_fakeip_mkdir(const char *path);
// /tmp/kestrelix, its cache, the rule-set and the output directory. 0 / -1.
int disable_fakeip_prepare_dirs();
