// Kernel parameters under /proc/sys, given in dotted form
// ("net.ipv4.conf.all.route_localnet"): path mapping, in-place writes, and the
// route_localnet baseline read before the daemon changes it.
#pragma once

#include <cstddef>
#include <string>

constexpr const char *SYSCTL_PROC_ROOT = "/proc/sys";
constexpr size_t SYSCTL_PATH_MAX = 255;    // characters of the whole path
constexpr size_t SYSCTL_BASELINE_MAX = 15; // characters of the baseline text
constexpr const char *SYSCTL_ROUTE_LOCALNET_KEY = "net.ipv4.conf.all.route_localnet";

// "/proc/sys/" (below the environment's root) followed by the key with every "." replaced by "/". 0, or -1 for a
// missing key, a key with characters other than letters, digits, ".", "_" and
// "-", or a path longer than 255 characters (out then empty).
int sysctl_key_to_path(const char *key, std::string *out);

// Writes the value's bytes once to the existing parameter file (no create, no
// truncate). 0 when at least one byte was written, -1 otherwise (missing
// arguments, bad key, open failure, a failed or empty write). Logs nothing:
// callers do.
int sysctl_write(const char *key, const char *value);

// The first line of net.ipv4.conf.all.route_localnet, at most 15 characters,
// trailing blanks, tabs, CR and LF removed. 0 / -1.
int route_localnet_read_baseline(std::string *out);
// The same into a buffer (16 bytes or more hold the whole baseline); out is
// empty on failure.
int route_localnet_read_baseline(char *out, size_t out_size);
