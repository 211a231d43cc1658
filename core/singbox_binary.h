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

// settings.timeout_singbox_check (5..120 s, default 15) in milliseconds, read
// at every call: the limit of one sing-box check.
int singbox_check_timeout_ms();
