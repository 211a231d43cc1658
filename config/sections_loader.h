// The sections loader: fetches the routing sections the service API offers
// as UCI text, merges them into the kestrelix package without overwriting
// what the user changed, and commits only when a routing section changed.
// Every UCI change is staged in the calling thread's context and committed
// or discarded together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/sections_options.h"

struct sections_load_result_t {
  int32_t changed = 0;
  bool awg10_wanted = false;
  bool opera_wanted = false;
  std::string message;
};

// Merges a reply of the service API into the package and commits it when a
// routing section changed: the load's steps after the fetch. 0 (the changed
// count in the result), -1 a failed commit, -3 a reply that could not be
// processed: the memory for it was refused, or it holds an option longer
// than a section reads back (64 KiB, a list's values joined by newlines),
// refused whole. Nothing is committed then.
int sections_loader_apply_reply(sections_load_result_t &result, const std::string &reply,
                                const std::vector<std::string> *filter);

// 0 on success (the changed count is in the result); -1 signature or commit
// failure, -3 the reply could not be processed, -4 no device identifier,
// 254 a failed HTTP exchange, 253 an empty reply.
int sections_loader_load_from_server(sections_load_result_t &result, const std::vector<std::string> *filter);

// Whether the helper program a proxy type needs is present.
bool sections_loader_helper_available(const char *section, const char *proxy_config_type);
// An engine path option when it is shell-safe, else the default.
std::string sections_loader_check_engine_path(const char *option, const char *def);

// Loads the template sections of the routing components present: "awg10"
// when the WARP AmneziaWG interface is configured, "opera" when the package
// opera-proxy is installed; the two flags say which. Without either nothing
// is requested and 0 is returned.
int sections_loader_autoload_sections(sections_load_result_t &result);

// Loads the wanted template sections whose component is present but whose
// UCI section does not exist yet; 0 without any.
int sections_loader_add_missing_templates(sections_load_result_t &result, bool want_awg10, bool want_opera);

// Whether a package is installed: owned by the components layer, which
// installs the probe; without it nothing counts as installed.
using sections_loader_package_probe = int (*)(const char *package);
void sections_loader_set_package_probe(sections_loader_package_probe probe);

// Whether the WARP AmneziaWG interface is configured (1): owned by the
// components layer, which installs the probe; without it, it is not.
using sections_loader_warp_probe = int (*)();
void sections_loader_set_warp_probe(sections_loader_warp_probe probe);
