// Rule-set files: the JSON source format and the stand-in's binary `.srs`
// ("SRS", a version byte, then a zlib stream of its own encoding), and the
// `rule-set compile|decompile|convert` commands.
#pragma once

#include <string>
#include <vector>

#include "json_value.h"

// Reads and validates a local rule-set file as the create stage does;
// `format` is "source", "binary" or "" (taken from the file name).
std::string rule_set_check_file(const std::string &path, const std::string &format);

// The headless rules of a local rule-set file, for matching at run time;
// "" or why the file gives none. A converted AdGuard filter holds no rules
// the stand-in can match, and says so.
std::string rule_set_read_rules(const std::string &path, const std::string &format, std::vector<jvalue> &rules);

// `sing-box rule-set <args>`; returns the exit status.
int rule_set_command(const std::vector<std::string> &args);
