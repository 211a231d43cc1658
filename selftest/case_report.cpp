#include "selftest/case_report.h"

#include <cstdarg>


namespace {

void print_line(FILE *out, const char *mark, const char *format, va_list args) {
  fputs(mark, out);
  vfprintf(out, format, args);
  fputc('\n', out);
}

}  // namespace

bool selftest_cases::check(bool passed, const char *label_format, ...) {
  va_list args;
  va_start(args, label_format);
  print_line(out_, passed ? "[OK] " : "[FAIL] ", label_format, args);
  va_end(args);
  if (!passed) ++failures_;
  return passed;
}

bool selftest_cases::expect(bool passed, const char *label_format, ...) {
  if (passed) return true;
  va_list args;
  va_start(args, label_format);
  print_line(out_, "[FAIL] ", label_format, args);
  va_end(args);
  ++failures_;
  return false;
}

void selftest_cases::fail(const char *label_format, ...) {
  va_list args;
  va_start(args, label_format);
  print_line(out_, "[FAIL] ", label_format, args);
  va_end(args);
  ++failures_;
}

void selftest_cases::detail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  print_line(out_, "  ", format, args);
  va_end(args);
}

bool selftest_cases::tally(bool passed) {
  if (!passed) ++failures_;
  return passed;
}

void selftest_cases::skip(const char *label_format, ...) {
  va_list args;
  va_start(args, label_format);
  print_line(out_, "[SKIP] ", label_format, args);
  va_end(args);
}

int selftest_cases::summary(const char *label) const {
  fprintf(out_, "%s: %d failure(s)\n", label, failures_);
  return failures_ == 0 ? 0 : 1;
}
