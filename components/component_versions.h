// The component versions cache: the installed version of the daemon and of
// every managed component, kept as component_versions in the runtime state
// for the bus status methods, and the flags that follow from it (the sing-box
// 1.14 configuration form, the FPTN status API).
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "platform/json_ptr.h"

constexpr int COMPONENT_VERSIONS_ATTEMPTS = 3;

// The sing-box packages, in order of preference.
constexpr const char *SINGBOX_PACKAGES[] = {"sing-box-cv", "sing-box-tiny", "sing-box", "sing-box-extended"};
constexpr int SINGBOX_PACKAGE_COUNT = 4;
// 1 when one of the sing-box packages is installed (its name in *package,
// which may be null), 0 when none is, -1 when none is known installed and a
// query failed.
int singbox_package_installed(const char **package);

// A new versions object (see component_versions.cpp for its keys), or none
// when memory is short. Runs package queries and version commands.
json_ptr component_versions_build();
// Adds key = the installed version of the package (or "installed" when it
// cannot be read) when the package manager says it is installed.
void component_versions_add_package(json_object *versions, const char *key, const char *package);
// Rebuilds and stores the cache and updates the flags that follow from it.
void component_versions_refresh();
// Removes from the cache every key whose component is now known not to be
// installed (a query that fails keeps its key).
void component_versions_validate();
// Deletes keys from the cache under the versions lock (counts as a change of
// the cache): 0 or -1.
int component_versions_delete(const std::vector<std::string> &keys);

// The version a sing-box binary reports ("sing-box version X" on its first
// line): 1 and the version, 0 when it cannot be read.
int singbox_binary_read_version(const std::string &path, std::string &out);
// How the versions cache asks a binary without a package for its version:
// singbox_binary_read_version unless a reader that remembers the answer per
// binary is installed (nullptr puts the plain one back).
using singbox_version_reader_fn = int (*)(const std::string &path, std::string &out);
void component_versions_install_singbox_version_reader(singbox_version_reader_fn reader);
// The TrustTunnel client's "-v" output reduced as the version query does: the
// last word of every line, joined, white space removed.
std::string trusttunnel_version_from_output(const std::string &output);
