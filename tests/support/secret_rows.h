// The secrets engines and helpers print, each inside a line such a program
// writes: one table for every test that runs another program's text through
// a place that logs it (the log filter, the launcher's exit report, the
// temporary DNS engine, the engine check, curl's and libnftables' errors),
// and the one judgement of the line as logged.
#pragma once

#include <string>
#include <vector>

struct secret_row {
  std::string what;
  // The program's output: one line, or the lines a form spans (the value on
  // the line after its key, a private key's block).
  std::vector<std::string> lines;
  std::vector<std::string> secrets;  // never in a line logged, nor 6 characters of one
  std::string kept;                  // a word of the line that stays where nothing is cut
};

// Rows whose form fits in one line: what a place that logs one line sees.
const std::vector<secret_row> &secret_rows();
// Rows whose form spans lines.
const std::vector<secret_row> &secret_rows_multiline();

// What is wrong with `line` as logged for `row`: a secret of it, 6
// characters of one, a control character (C0, DEL, C1 raw or as UTF-8) or
// a byte outside UTF-8; "" when nothing is.
std::string secret_row_fault(const std::string &line, const secret_row &row);

// The row's lines joined with '\n'.
std::string secret_row_text(const secret_row &row);

// A filler of about `size` bytes that the redaction shrinks to a few (a
// URL's long path): placed before a row's text, it brings text that lay
// far into a line within the part a log line shows.
std::string secret_row_filler(size_t size);
// Words of `size` bytes that the redaction leaves as they are: placed
// before a row's text, they bring it to where a line is cut, so a cut made
// before the redaction would cut a secret in two.
std::string secret_row_plain_filler(size_t size);
