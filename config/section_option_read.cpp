// Reading a section's list options (see section_option_read.h).
#include "config/section_option_read.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/option_table.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

// The truncation warning belongs to the parse it happens in.
constexpr const char *kModule = "section_parser";
constexpr const char *kPackage = "kestrelix";

}  // namespace

config_text section_read_list_text(const char *uci_name, const char *option, size_t buffer_size) {
  std::string text;
  if (!config_list_get(uci_name, option, text, buffer_size - 1)) return std::nullopt;
  if (buffer_size >= SECTION_LIST_BUFFER && text.size() > SECTION_LIST_WARN_BYTES)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: %s may be truncated (%zu bytes, max %d)", uci_name, option,
               text.size(), static_cast<int>(SECTION_LIST_BUFFER));
  return text;
}

config_text section_read_list_or_option(const char *uci_name, const char *option) {
  std::string text;
  config_list_get(uci_name, option, text, 4095);
  if (!text.empty()) return text;
  if (config_option_get(uci_name, option, text) && !text.empty()) {
    if (text.size() > 4095) text.resize(4095);
    return text;
  }
  return std::nullopt;
}

bool section_read_option_values(const char *uci_name, const char *option, config_list &out) {
  out.clear();
  int rc = kx_uci_get_list(kPackage, uci_name, option, out);
  if (rc == -1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate %s array", option);
    out.clear();
    return false;
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return true;
}
