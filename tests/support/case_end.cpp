// Undo work at the end of each test case (see case_end.h).
#include "case_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<void (*)()> &pending() {
  static std::vector<void (*)()> undo;
  return undo;
}

struct undo_at_case_end : ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &) override {
    std::vector<void (*)()> &undo = pending();
    while (!undo.empty()) {
      void (*last)() = undo.back();
      undo.pop_back();
      last();
    }
  }
};

}  // namespace

void at_case_end(void (*undo)()) {
  static bool listening = false;
  if (!listening) ::testing::UnitTest::GetInstance()->listeners().Append(new undo_at_case_end);
  listening = true;
  std::vector<void (*)()> &undo_list = pending();
  if (std::find(undo_list.begin(), undo_list.end(), undo) == undo_list.end()) undo_list.push_back(undo);
}
