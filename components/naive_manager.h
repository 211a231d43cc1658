// The NaiveProxy component: the one client configuration that gives every
// NaiveProxy section its local SOCKS listener, and the digest of the live file.
#pragma once

#include "config/apply_build.h"

#include <string>

struct config_record;

// Writes the configuration of all NaiveProxy sections (their first pool
// proxy with a listener port) to `path`, mode 0600. 0, also when there is no
// NaiveProxy section (nothing written then); -1 on a write failure.
int naive_write_config(const config_record *config, const apply_build &build, const char *path);
// 0 with the normalised version of a version text or release tag, -1 with
// `out` emptied.
int naive_parse_version(const char *text, std::string *out);
// Installs the client from its latest release: 0 or -1.
int naive_install_release();
// 0 with the SHA-256 hex digest of the live configuration, -1 with it empty.
int naive_config_hash(std::string *digest);
// Percent-encodes every byte outside the unreserved and sub-delimiter sets.
std::string url_percent_encode(const std::string &text);
// 0 with the installed client's version, -1 when it cannot be read.
int naive_read_version(const char *program, std::string &out);
