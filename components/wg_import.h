// Import of a WireGuard or AmneziaWG configuration text as a router
// interface: the interface and its peer in UCI network, a firewall zone with
// a forwarding from lan, the interface brought up and watched by an
// internet-detector instance; and the endpoint comparison the Premium
// refresh uses to tell whether an imported interface needs a rebuild.
#pragma once

#include <string>

// Results of wg_import_interface.
constexpr int WG_IMPORT_OK = 0;
constexpr int WG_IMPORT_BAD_ARGUMENTS = -1;  // no arguments, or another protocol
constexpr int WG_IMPORT_BAD_NAME = -2;       // refused name, or an interface that is not a tunnel
constexpr int WG_IMPORT_BAD_CONFIG = -3;
constexpr int WG_IMPORT_COMMIT_FAILED = -4;  // network could not be committed (rolled back)
constexpr int WG_IMPORT_IFUP_FAILED = -5;    // committed, but the interface did not come up

int wg_import_interface(const std::string &name, const std::string &proto, const std::string &text,
                        std::string *error);

// 1 for 1..15 characters: an ASCII letter, then letters, digits or "_".
int wg_import_iface_name_valid(const std::string &name);
// 1 when the whole text is a decimal number within [low, high].
int wg_uint_in_range(const std::string &text, unsigned long long low, unsigned long long high);
// 1 for one number or "N-N" (either order), each within [0, high].
int wg_number_or_range_valid(const std::string &text, unsigned long long high);
// 0 with host (brackets removed) and port, or -1 with the reason.
int wg_endpoint_split(const std::string &endpoint, std::string *host, std::string *port, std::string *error);
// 0 with `same` set to whether the text's endpoint is the interface's current
// one (addresses compared as addresses, names without regard to case), or -1
// with the reason.
int wg_endpoint_compare(const std::string &name, const std::string &text, bool *same, std::string *error);

// Sets network.<section>.<option>, or deletes it for an empty value.
int wg_uci_set_or_delete(const std::string &section, const char *option, const std::string &value);
// Adds one list value per comma-separated element (blanks stripped, empty
// elements skipped).
int wg_uci_add_list_values(const std::string &section, const char *option, const std::string &text);
