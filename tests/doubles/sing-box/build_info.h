// What this build of the stand-in claims to be: its version and build tags
// (taken from KX_SINGBOX_VERSION and KX_SINGBOX_TAGS), and its log output.
#pragma once

#include <string>
#include <vector>

struct build_info {
  std::string version = "1.14.0";
  int minor = 14;  // the 1.<minor> line the checks follow
  std::vector<std::string> tags;
  bool color = true;

  bool has_tag(const std::string &tag) const;
  std::string tags_text() const;
};

// The process-wide settings, read once from the environment.
build_info &build();

// Writes "LEVEL[0000] message" to stderr, the level word coloured unless
// --disable-color was given.
void log_line(const char *level, const std::string &message);
