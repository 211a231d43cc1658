// function_ref: what each kind of callable becomes (a lambda by reference,
// a function or a capture-free lambda by address, nullptr and an empty
// std::function as nothing) and that the arguments reach it unchanged.
#include "platform/function_ref.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

int twice(int n) { return 2 * n; }

// Calls `fn` when it is set, as the functions that take one do.
int call_or(function_ref<int(int)> fn, int n, int otherwise) { return fn ? fn(n) : otherwise; }

TEST(FunctionRef, CallsWhatItWasMadeFrom) {
  int offset = 5;
  auto add = [&offset](int n) { return n + offset; };
  EXPECT_EQ(call_or(add, 1, -1), 6);
  offset = 7;  // the lambda itself is called, not a copy taken earlier
  EXPECT_EQ(call_or(add, 1, -1), 8);
  EXPECT_EQ(call_or([&](int n) { return n * offset; }, 3, -1), 21);
  EXPECT_EQ(call_or(twice, 4, -1), 8);
  EXPECT_EQ(call_or([](int n) { return n - 1; }, 4, -1), 3);
  const std::function<int(int)> held = [](int n) { return n + 100; };
  EXPECT_EQ(call_or(held, 1, -1), 101);
}

TEST(FunctionRef, NothingToCallIsEmpty) {
  EXPECT_EQ(call_or(nullptr, 1, -1), -1);
  const std::function<int(int)> empty;
  EXPECT_EQ(call_or(empty, 1, -1), -1);
  int (*none)(int) = nullptr;
  EXPECT_EQ(call_or(none, 1, -1), -1);
}

TEST(FunctionRef, ArgumentsAndResultsPassThrough) {
  std::string seen;
  auto take = [&seen](std::string_view text, const std::string &more) {
    seen.append(text).append(more);
    return seen.size() > 3;
  };
  function_ref<bool(std::string_view, const std::string &)> ref = take;
  EXPECT_FALSE(ref("ab", "c"));
  EXPECT_TRUE(ref("d", ""));
  EXPECT_EQ(seen, "abcd");
}

}  // namespace
