// Helper clients shipped as a binary inside a release archive: the archive is
// downloaded into a private staging directory, checked against the digest
// the release publishes, listed (plain files and directories only, no
// absolute or ".." name), extracted there, and its one client binary must
// run and report the release's version before it atomically replaces the
// installed one. Programs run as argument vectors; the one pipeline that
// needs a shell is a fixed text that takes its paths as arguments.
#pragma once

#include <cstddef>
#include <string>

// The archives land in /tmp, which is the router's memory. The real ones are
// a few MB (NaiveProxy about 3 MB as .tar.xz, the TrustTunnel client about
// 10 MB as .tar.gz): eight times the larger leaves room for growth and still
// fits a router with 128 MB of RAM.
constexpr size_t RELEASE_BINARY_ARCHIVE_MAX = 32u << 20;
// The same archives unpacked (one client binary of some tens of MB and a few
// text files); also bounds the .tar an .xz archive is decompressed into.
constexpr unsigned long long RELEASE_BINARY_UNPACKED_MAX = 64ULL << 20;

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
