// The reader of the custom fragment files' inbounds: which files and which
// inbounds it visits, whatever the caller does with them.
#include "config/custom_inbounds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

class CustomInbounds : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-custom-inbounds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  void write(const std::string &name, const std::string &text) { std::ofstream(dir_ + "/" + name) << text; }
  // "file:tag" for every visit, sorted (directory order is not fixed).
  std::vector<std::string> visits(size_t max_bytes, bool skip_not_add) {
    std::vector<std::string> out;
    auto take = [](const char *file) { return std::string(file).rfind("not-add", 0) != 0; };
    custom_inbounds_visit(dir_, max_bytes, skip_not_add ? take : std::function<bool(const char *)>(),
                          [&](const char *file, const char *tag, json_object *inbound) {
                            EXPECT_TRUE(json_object_is_type(inbound, json_type_object));
                            out.push_back(std::string(file) + ":" + tag);
                          });
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(CustomInbounds, VisitsUsableTagsOfReadableFragments) {
  write("10-in.json", R"({"inbounds":[{"tag":"a","type":"vless"},{"tag":"tproxy-in"},{"tag":"tproxy-in6"},)"
                      R"({"tag":""},{"type":"mixed"},"b",{"tag":"a"}]})");
  write("20-more.json", R"({"inbounds":[{"tag":"c"}]})");
  write("not-add-x.json", R"({"inbounds":[{"tag":"hidden"}]})");
  write("notes.txt", R"({"inbounds":[{"tag":"txt"}]})");
  write(".json", R"({"inbounds":[{"tag":"bare"}]})");
  write("30-broken.json", R"({"inbounds":[{"tag":"x"})");
  write("40-array.json", R"([{"inbounds":[{"tag":"y"}]}])");
  write("50-no-array.json", R"({"inbounds":{"tag":"z"}})");
  write("60-empty.json", "");
  ASSERT_EQ(mkdir((dir_ + "/70-dir.json").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ + "/80-fifo.json").c_str(), 0644), 0);  // never opened: it would block

  // Duplicates are the caller's to drop; the reader reports each occurrence.
  EXPECT_EQ(visits(1048576, false),
            (std::vector<std::string>{"10-in.json:a", "10-in.json:a", "20-more.json:c", "not-add-x.json:hidden"}));
  EXPECT_EQ(visits(1048576, true), (std::vector<std::string>{"10-in.json:a", "10-in.json:a", "20-more.json:c"}));
  // A file above the size limit is not read.
  EXPECT_EQ(visits(30, true), (std::vector<std::string>{"20-more.json:c"}));
}

TEST_F(CustomInbounds, MissingOrEmptyDirectoryVisitsNothing) {
  size_t n = 0;
  auto count = [&](const char *, const char *, json_object *) { ++n; };
  custom_inbounds_visit(dir_ + "/absent", 1048576, nullptr, count);
  custom_inbounds_visit("", 1048576, nullptr, count);
  EXPECT_EQ(n, 0u);
}

}  // namespace
