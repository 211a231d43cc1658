// Import of a WireGuard or AmneziaWG configuration text as a router interface.
#pragma once

#include <string>

// 0 on success; -1 bad arguments or protocol, -2 refused name, -3 bad
// configuration, -4 network not committed, -5 interface did not come up.
int wg_import_interface(const std::string &name, const std::string &proto, const std::string &text,
                        std::string *error);
