// The muted-module table from the settings (see logger_module_filters.h).
#include "core/logger_module_filters.h"

#include <string>
#include <vector>

#include "core/logger.h"
#include "core/uci_access.h"

void logger_load_module_filters() {
  std::vector<std::string> names;
  if (kx_uci_read_muted_modules(names) != 0) return;
  std::vector<const char *> texts;
  texts.reserve(names.size());
  for (const std::string &name : names) texts.push_back(name.c_str());
  logger_set_muted_modules(texts.data(), texts.size());
}
