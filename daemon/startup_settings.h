// What every invocation reads from kestrelix.settings before its command
// runs: the log level, the trace flag, the muted modules and the dnsmasq
// restart time-out.
#pragma once

#include <string>

// "debug" 7, "info" 6, "warn" 4, "error" 3, anything else 6.
int startup_log_level_from_text(const std::string &text);

// Reads the settings and initialises the logger with them.
void startup_settings_apply();
