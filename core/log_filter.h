// The stage between a logged helper's output and the system logger: the
// program itself, started as `<program> LOG_FILTER_WORD`, passes every line
// on redacted (core/redact.h), so what a helper writes reaches the log as
// every other program's text does.
#pragma once

#include <string>

// The one argument that makes the program this filter and nothing else.
constexpr const char *LOG_FILTER_WORD = "--redact-log-lines";

// Reads lines from `in` until its end and writes each to `out` redacted
// (what a line leaves to the next, such as a key whose value is on the
// line after it, is carried), a longer one's first LOG_FILTER_LINE_MAX
// bytes redacted and marked "… [cut N bytes]"; a line redaction leaves
// empty is not written. Once `out` fails, the rest is read and dropped: the
// helper never blocks or dies on its output. Returns 0.
int log_filter_run(int in, int out);
constexpr size_t LOG_FILTER_LINE_MAX = 2048;

// The program helpers' output passes through ("" for none: it reaches the
// logger as the helper wrote it). The program sets its own executable at
// start; tests set the one under test.
void log_filter_install(const std::string &program);
// This process's own executable, as log_filter_install takes it.
void log_filter_install_self();
const std::string &log_filter_program();
