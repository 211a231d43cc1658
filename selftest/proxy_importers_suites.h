// The sub-suites of the proxy_importers self-test group. Each prints its case
// lines and returns its failures (or, where noted, 0 / non-zero); the group
// entry adds them into its total.
#pragma once

#include <string>

// AmneziaWG configuration parser and Amnezia vpn:// links.
int selftests_importers_amnezia_vpn_link();
int selftests_importers_awg3_parser();
// A vpn:// link built the way the Amnezia clients build it, holding one
// AmneziaWG container of the given kind; the size header is the payload's
// length plus `size_delta`. Empty when it cannot be built.
std::string selftests_amnezia_vpn_link_fixture(const char *container_kind, int size_delta);
