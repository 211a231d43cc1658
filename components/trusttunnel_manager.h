// The TrustTunnel component: the client TOML of one section, the client's
// version and its release install.
#pragma once

#include <cstdint>
#include <string>

struct section_build;
struct section_record;

// Writes the section's client TOML (SOCKS listener on 127.0.0.2 at its
// helper port) to `path` with the log level word ("info" when none). 0, or
// -1 with the file removed.
int trusttunnel_write_client_config(const section_record *section, const section_build &b, const char *path, const char *log_level);
// Removes the ".toml" files (names longer than five characters) of `dir`.
void trusttunnel_remove_configs(const char *dir);

// 0 with the version the client binary reports (`program`, or the default
// path when null or empty), -1 when it cannot be read.
int trusttunnel_get_version(const char *program, std::string *out);
// Installs or replaces the client binary from its latest release: 0 or -1.
int trusttunnel_install_release();
