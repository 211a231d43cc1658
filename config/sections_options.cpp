// The routing sections' options as the sections loader reads and writes
// them (see sections_options.h).
#include "config/sections_options.h"

#include "core/uci_access.h"

namespace {

constexpr const char *kPackage = "kestrelix";

}  // namespace

std::vector<std::string> sections_read_values(const char *section, const char *option) {
  std::vector<std::string> values;
  if (kx_uci_get_list(kPackage, section, option, values) != 0) values.clear();
  return values;
}

std::string sections_read_value(const char *section, const char *option) {
  std::string value;
  if (kx_uci_get(kPackage, section, option, value) != 0) value.clear();
  return value;
}

void sections_replace_list(const char *section, const char *option, const std::vector<std::string> &entries) {
  kx_uci_delete(kPackage, section, option);
  for (const std::string &entry : entries) kx_uci_add_list(kPackage, section, option, entry.c_str());
}

bool sections_loader_get_connection_type(const char *section, std::string &out) {
  out.clear();
  if (kx_uci_get(kPackage, section, "connection_type", out) == 0 && !out.empty()) return true;
  if (kx_uci_get(kPackage, section, "type", out) != 0) out.clear();
  if (out.size() > 31) out.resize(31);
  return !out.empty();
}
