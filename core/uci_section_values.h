// Sections of a package as values (type, place among the package's
// sections, options in order), read from the calling thread's context and
// staged back there through the access layer: how a caller puts sections
// back as they were, never by copying lines of the file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct uci_option_values {
  std::string name;
  bool list = false;
  std::vector<std::string> values;  // one for a plain option
  bool operator==(const uci_option_values &) const = default;
};

struct uci_section_values {
  std::string name;  // a reader's name for an anonymous section
  std::string type;
  bool anonymous = false;
  size_t position = 0;  // among all sections of the package
  std::vector<uci_option_values> options;
};

// The same section: anonymous sections compare without their names, which
// only number them.
bool uci_section_values_same(const uci_section_values &a, const uci_section_values &b);

using uci_section_pick = bool (*)(const std::string &name, const std::string &type);
// The sections `pick` takes, in file order: 0; -2 no such package; -1 a
// package that does not load as its file stands (read from its last good
// load), an option whose content memory was refused for, or no memory.
int kx_uci_sections_read(const char *package, uci_section_pick pick, std::vector<uci_section_values> &out);
// Stages deleting the `current` sections, then each of `wanted` anew at
// its place (in the order of their places): 0, or -1 at the first step
// that fails (the staged changes are the caller's to discard).
int kx_uci_sections_stage(const char *package, const std::vector<uci_section_values> &current,
                          const std::vector<uci_section_values> &wanted);
