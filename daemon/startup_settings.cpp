// Settings read at the start of every invocation (see startup_settings.h).
#include "daemon/startup_settings.h"

#include <cstdlib>

#include "core/logger.h"
#include "core/logger_module_filters.h"
#include "core/uci_access.h"
#include "dns/dnsmasq_control.h"

namespace {

constexpr size_t kLogLevelMax = 15;

bool read_setting(const char *option, std::string *value) {
  return kx_uci_get("kestrelix", "settings", option, *value) == 0;
}

bool parse_int(const std::string &text, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int startup_log_level_from_text(const std::string &text) {
  struct row {
    const char *name;
    int level;
  };
  static const row kLevels[] = {
      {"debug", LOG_LEVEL_DEBUG}, {"info", LOG_LEVEL_INFO}, {"warn", LOG_LEVEL_WARN}, {"error", LOG_LEVEL_ERR}};
  for (const auto &r : kLevels)
    if (text == r.name) return r.level;
  return LOG_LEVEL_INFO;
}

void startup_settings_apply() {
  std::string value;
  int level = LOG_LEVEL_INFO;
  char level_text[kLogLevelMax + 1];
  if (kx_uci_get("kestrelix", "settings", "log_level", level_text, sizeof level_text) == 0)
    level = startup_log_level_from_text(level_text);
  logger_init();
  logger_set_level(level);

  logger_set_trace(kx_uci_get_bool("kestrelix", "settings", "show_trace_logs", 0) == 1);
  logger_load_module_filters();

  long timeout = 0;
  if (read_setting("timeout_dnsmasq_restart", &value) && parse_int(value, &timeout) && timeout >= 5 &&
      timeout <= 300)
    dnsmasq_service_timeout.store(static_cast<int>(timeout));
}
