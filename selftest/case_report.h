// The tally of one self-test group: every case prints one line on standard
// output, "[OK] " or "[FAIL] " and its label, with detail lines (two spaces
// in front) under a failure; a case that cannot check what its label says
// prints "[SKIP] " and is not counted as passed or failed.
#pragma once

#include <cstdio>

class selftest_cases {
 public:
  explicit selftest_cases(FILE *out = stdout) : out_(out) {}

  // Prints the case line and counts a failure; returns `passed`.
  bool check(bool passed, const char *label_format, ...) __attribute__((format(printf, 3, 4)));
  // A case that prints only when it fails: "[FAIL] " and its label, counted.
  bool expect(bool passed, const char *label_format, ...) __attribute__((format(printf, 3, 4)));
  // A failed set-up step or a case that failed outright: printed and counted.
  void fail(const char *label_format, ...) __attribute__((format(printf, 2, 3)));
  // One detail line under the last failure.
  void detail(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // A silent check: counts a failure without a line; returns `passed`.
  bool tally(bool passed);
  void skip(const char *label_format, ...) __attribute__((format(printf, 2, 3)));

  int failures() const { return failures_; }
  // Prints "<label>: %d failure(s)" and gives the group's result: 0 when
  // every case passed, else 1.
  int summary(const char *label) const;

 private:
  FILE *out_;
  int failures_ = 0;
};
