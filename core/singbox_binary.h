// Where the installed sing-box lives. One resolver serves every caller that
// runs the engine (configuration checks, capability probes, rule-set
// conversion, the process itself), so they all agree on which binary the
// router runs and on its identity for cached results.
#pragma once

#include <string>

// The first executable "sing-box" on PATH, else "/usr/bin/sing-box" when it
// is executable. A path that could not be passed safely to a command counts as
// missing. 1 and the path, or 0 and an empty path.
int singbox_binary_path(std::string &out);

// The live configuration directory of the main engine (under the
// environment root): the files it runs, the DNS and fragment steps edit and
// status reads.
inline constexpr const char *SINGBOX_CONFIG_DIR = "/tmp/kestrelix/sing-box.d";

// One configuration build sees one binary: while a scope is open on a thread,
// singbox_binary_path answers there from the search made when the outermost
// scope opened (a build asks thousands of times; the answer must not change
// halfway through).
class singbox_binary_scope {
 public:
  singbox_binary_scope();
  ~singbox_binary_scope();
  singbox_binary_scope(const singbox_binary_scope &) = delete;
  singbox_binary_scope &operator=(const singbox_binary_scope &) = delete;
};

// settings.timeout_singbox_check (5..120 s, default 15) in milliseconds, read
// at every call: the limit of one sing-box check.
int singbox_check_timeout_ms();
