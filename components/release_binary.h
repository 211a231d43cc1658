// Helper clients shipped as a binary inside a release archive: the archive is
// downloaded into a private staging directory, checked against the digest
// the release publishes, listed (plain files and directories only, no
// absolute or ".." name), extracted there, and its one client binary must
// run and report the release's version before it atomically replaces the
// installed one. Programs run as argument vectors, never through a shell.
#pragma once

#include <string>

// Runs `program` with `flag`: 0 with what it printed (trailing blanks and
// line ends cut), -1 on a non-zero exit or no output.
int release_binary_query(const std::string &program, const char *flag, int timeout_ms, std::string *out);

// The one path the shell pattern matches, or -1 (no match, several, too long).
int glob_single_match(const std::string &pattern, std::string *out);

struct release_binary_request {
  const char *module = nullptr;         // log tag
  const char *display_name = nullptr;   // "trusttunnel_client"
  std::string asset_url;
  std::string asset_name;
  bool xz = false;                      // .tar.xz, else .tar.gz
  const char *staging_template = nullptr;  // "/tmp/kestrelix-trusttunnel.XXXXXX"
  const char *binary_pattern = nullptr;    // below the staging directory: "trusttunnel_client-*/trusttunnel_client"
  const char *target = nullptr;            // fixed install path
  std::string expected_version;            // the binary must report exactly this
  int (*version_of)(const char *program, std::string *out) = nullptr;
  const char *binary_count_message = nullptr;  // "... must contain exactly one client binary"
  const char *extract_failed = nullptr;        // "Failed to extract ... safely"
  const char *validation_failed = nullptr;     // "Extracted ... failed executable validation"
  const char *mismatch_format = nullptr;       // "... version mismatch: expected=%s actual=%s"
  const char *install_failed = nullptr;        // "Failed to atomically install ...; previous binary preserved"
  const char *download_failed = nullptr;
  const char *staging_failed = nullptr;
};

// 0 installed, -1 failure (logged at ERR under the request's module).
int release_binary_install(const release_binary_request &request);
