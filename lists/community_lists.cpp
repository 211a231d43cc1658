// Community lists: mode, names, and the downloads (see community_lists.h).
// The index and the downloads themselves are not part of this build yet: a
// configuration that names community lists gets one error per mode call.
#include "lists/community_lists.h"

#include <cstring>
#include <string>

#include "config/config_record.h"
#include "core/uci_access.h"
#include "core/unavailable.h"

namespace {

bool array_names_any(json_object *array) {
  if (!array || !json_object_is_type(array, json_type_array)) return false;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    const char *name = json_object_get_string(json_object_array_get_idx(array, i));
    if (name && *name) return true;
  }
  return false;
}

int community_download(const config_record *config) {
  if (!lists_community_in_use(config)) return 0;
  feature_unavailable("lists_downloader", "community list downloads");
  return 1;
}

}  // namespace

int lists_community_mode() {
  std::string api = "v2";
  kx_uci_get("kestrelix", "settings", "api", api);
  return api == "v2" ? 2 : 1;
}

bool lists_community_name_is_valid(const char *name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  if (n < 1 || n > 64) return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

bool lists_community_in_use(const config_record *config) {
  if (!config) return false;
  if (array_names_any(config->excluded_community_lists.get())) return true;
  for (const auto &section : config->sections)
    if (section && section->enabled && array_names_any(section->community_lists.get())) return true;
  return false;
}

int lists_download_community_v1(const config_record *config, const lists_download_context *) {
  return community_download(config);
}

int lists_download_community_v2(const config_record *config, const lists_download_context *) {
  return community_download(config);
}
