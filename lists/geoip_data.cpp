// GeoIP codes, file clean-up and the download (see geoip_data.h). Fetching
// the index and code files is not part of this build yet: a configuration
// that excludes countries gets one error per call.
#include "lists/geoip_data.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/config_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/unavailable.h"
#include "platform/unique_dir.h"

namespace {
constexpr const char *kModule = "lists_geoip";
}

bool geoip_code_is_valid(const char *code) {
  if (!code) return false;
  size_t n = std::strlen(code);
  if (n < 1 || n > 7) return false;
  for (const char *p = code; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  return true;
}

std::vector<std::string> geoip_collect_active_codes(const config_record *config) {
  std::vector<std::string> codes;
  json_object *list = config ? config->excluded_geoip.get() : nullptr;
  if (!list || !json_object_is_type(list, json_type_array)) return codes;
  for (size_t i = 0; i < json_object_array_length(list) && codes.size() < 256; ++i) {
    const char *value = json_object_get_string(json_object_array_get_idx(list, i));
    if (!value || !*value) continue;
    if (!geoip_code_is_valid(value)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Skipping invalid geoip code: %.16s", value);
      continue;
    }
    std::string code = value;
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return codes;
}

void geoip_collect_garbage(const config_record *config) {
  std::vector<std::string> active = geoip_collect_active_codes(config);
  bool ipv6 = config && config->ipv6_effective;
  std::string dir = env_path("/tmp/kestrelix/geoip");
  unique_dir d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> remove;
  while (dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name.size() < 9) continue;
    std::string tail = name.substr(name.size() - 8);
    if (tail != "_v4.json" && tail != "_v6.json") continue;
    std::string code = name.substr(0, name.size() - 8);
    if (code.empty() || code.size() > 7) continue;
    bool is_v6 = tail == "_v6.json";
    if ((is_v6 && !ipv6) || std::find(active.begin(), active.end(), code) == active.end()) remove.push_back(name);
  }
  for (const auto &name : remove)
    if (unlink((dir + "/" + name).c_str()) == 0) logger_log(LOG_LEVEL_INFO, kModule, "GC removed %s", name.c_str());
}

json_object *geoip_load_list(const char *code, bool ipv6) {
  if (!geoip_code_is_valid(code)) return nullptr;
  std::string path = env_path("/tmp/kestrelix/geoip") + "/" + code + (ipv6 ? "_v6.json" : "_v4.json");
  auto text = file_read_all(path.c_str());
  if (!text) return nullptr;
  json_object *list = json_tokener_parse(text->c_str());
  if (!list) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse %s", path.c_str());
    return nullptr;
  }
  if (!json_object_is_type(list, json_type_array)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s is not a JSON array", path.c_str());
    json_object_put(list);
    return nullptr;
  }
  return list;
}

int geoip_download(const config_record *config, const lists_download_context *) {
  if (geoip_collect_active_codes(config).empty()) return 0;
  feature_unavailable(kModule, "GeoIP downloads");
  return 1;
}
