// Asks a running daemon to look at its Premium interfaces again.
#pragma once

#include <string>

// Bus call kestrelix.premium_refresh_rescan; an unreachable bus changes nothing.
void cli_request_premium_rescan(const std::string &iface);
