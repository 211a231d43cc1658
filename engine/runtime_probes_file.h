// The sing-box capability answers between daemon runs: each probe's definite
// answer and the version the binary reported, with the path and identity of
// the binary that gave them, in one file the daemon alone may read and write. A start with the same binary asks it
// nothing; a binary that changed while the daemon was down is asked again.
#pragma once

#include <string>

// In the runtime directory beside the validated-config cache: lost on reboot,
// when one start asks the binary again.
inline constexpr const char *RUNTIME_PROBES_FILE = "/tmp/kestrelix/runtime-probes";

// The number of answers restored from `path`. A file that is missing, not
// ours, readable or writable by others, malformed or taken from another
// binary restores nothing.
int runtime_probes_file_load(const std::string &path);
// Writes the answers of the installed binary to `path` (0600, atomic
// replace); 0 or -1.
int runtime_probes_file_save(const std::string &path);
// Loads `path` and from then on saves there whenever a probe takes a new
// answer.
void runtime_probes_file_attach(const std::string &path);
