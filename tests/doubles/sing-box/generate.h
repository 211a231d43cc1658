// `sing-box generate uuid | rand <n> [--base64|--hex] | reality-keypair |
// wg-keypair`: random identifiers and X25519 key pairs on stdout.
#pragma once

#include <string>
#include <vector>

// Returns the exit status.
int generate_command(const std::vector<std::string> &args);
