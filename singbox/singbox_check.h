// The engine's own verdict on a configuration before it runs: `sing-box check`
// on a configuration directory, and the rule-set decompiler that the list
// converters use.
#pragma once

#include <string>

// Finds the binary and checks the directory; -1 with "%s config check failed:
// sing-box binary not found" when there is none.
int singbox_gen_check_config(const char *config_dir, const char *label);
// Runs "<binary> check -C <dir> --disable-color" (no shell) within the check
// time-out. 0 when sing-box accepts; -1 with the first line of its complaint
// logged under the label. Once the daemon's stop was requested the check
// ends (or does not start) and gives -1 without a complaint.
int singbox_gen_check_config_with(const char *binary, const char *config_dir, const char *label);
// singbox_gen_check_config through the validated-config cache: a directory
// whose JSON files (names and contents, in the order the engine reads them)
// this binary accepted before passes without a check process, and a pass is
// remembered for the next time. Results and log lines are the check's own; a
// directory that cannot be read is checked as usual and not remembered.
int singbox_gen_check_config_cached(const char *config_dir, const char *label);
// The same run without a log line, for checks whose refusal is only a hint
// (the batch check): 0 when sing-box accepts, else -1.
int singbox_check_config_quiet(const char *binary, const char *config_dir);
// "sing-box rule-set decompile <srs> -o <json>" within 30 s; both paths must
// be shell-safe. With `output` and `capture`, the command's output (at most
// 511 bytes) or the refusal text lands in `output`. The run's result (0 ok).
int decompile_ruleset(const char *srs_path, const char *json_path, std::string *output, bool capture);
