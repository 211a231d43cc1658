// Lines of a file read a block at a time: lines across block edges, a last
// line without its newline, a stop, a missing file, a line the memory
// cannot hold.
#include "core/file_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "core/block_input.h"
#include "http_test_env.h"

namespace {

TEST(FileLines, EveryLineOnceWhateverTheBlocks) {
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; text.size() < 3 * BLOCK_INPUT_SIZE; ++i) {
    want.push_back(std::string(static_cast<size_t>(i % 97), 'x') + std::to_string(i));
    text += want.back() + "\n";
  }
  want.push_back("");
  text += "\n";
  want.push_back("last without newline");
  text += want.back();
  const std::string path = http_test::temp_dir() + "/lines";
  std::ofstream(path) << text;
  std::vector<std::string> got;
  EXPECT_EQ(file_for_each_line(path.c_str(), [&](std::string_view l) { return got.emplace_back(l), true; }), file_lines_status::ok);
  EXPECT_EQ(got, want);

  int seen = 0;
  EXPECT_EQ(file_for_each_line(path.c_str(), [&](std::string_view) { return ++seen < 3; }), file_lines_status::stopped);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(file_for_each_line((path + ".none").c_str(), [](std::string_view) { return true; }), file_lines_status::unreadable);

  std::ofstream(path) << std::string(size_t(2) << 20, 'y') << "\nshort\n";
  alloc_refusal_scope refused(size_t(1) << 20);
  EXPECT_EQ(file_for_each_line(path.c_str(), [](std::string_view) { return true; }), file_lines_status::no_memory);
}

}  // namespace
