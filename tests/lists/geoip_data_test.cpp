// GeoIP index and code files against the fake maker API on loopback.
#include "lists/geoip_data.h"

#include "lists/maker_api_fixture.h"

namespace {

using GeoipDataTest = maker_api::MakerApiTest;
using maker_api::array_of;

config_record_ptr excluding(std::initializer_list<std::string> codes) {
  config_record_ptr config(new config_record());
  config->excluded_geoip = array_of(codes);
  return config;
}

TEST_F(GeoipDataTest, DownloadsEachActiveCodeOnceWithItsFamilies) {
  // "DE" and "de" are one code; "fr" has no IPv6 file; "xx" is unknown;
  // the hostile code never reaches a path or URL.
  config_record_ptr config = excluding({"DE", "de", "fr", "xx", "../x"});
  ctx.ipv6 = true;
  EXPECT_EQ(geoip_download(config.get(), &ctx), 1);
  EXPECT_TRUE(logged("Unknown geoip code xx (not in index)"));
  EXPECT_TRUE(logged("Skipping invalid geoip code: ../x"));
  EXPECT_EQ(http_test::read_file("/tmp/kestrelix/geoip/de_v4.json"), "[\"5.1.0.0/16\"]");
  EXPECT_EQ(http_test::read_file("/tmp/kestrelix/geoip/de_v6.json"), "[\"2a00:1::/32\"]");
  EXPECT_TRUE(file_exists("/tmp/kestrelix/geoip/fr_v4.json"));
  EXPECT_FALSE(file_exists("/tmp/kestrelix/geoip/fr_v6.json"));
  EXPECT_EQ(server.count("path", "/maker/v2/geoip/de_v4.json"), 1);
  EXPECT_EQ(server.count("path", "x/"), 0);

  std::vector<geoip_index_entry> index;
  ASSERT_EQ(geoip_load_index(index), 0);
  ASSERT_EQ(index.size(), 2u);  // the numeric code is skipped
  EXPECT_EQ(index[0].version, "3");
  std::vector<std::string> ranges;
  EXPECT_EQ(geoip_load_list("de", false, [&ranges](std::string_view e) { ranges.emplace_back(e); }),
            geoip_list_status::read);
  EXPECT_EQ(ranges, std::vector<std::string>{"5.1.0.0/16"});

  // Code files are always revalidated; a dead API keeps them as they were
  // and marks the index unavailable.
  ASSERT_EQ(geoip_download(config.get(), &ctx), 1);
  EXPECT_EQ(counters.revalidated, 3);
  server.stop();
  ctx.forced = true;
  EXPECT_EQ(geoip_download(config.get(), &ctx), 4);
  EXPECT_EQ(counters.geoip_index_unavailable, 1);
  EXPECT_TRUE(logged("GeoIP index refresh failed, trying the existing local index"));
  EXPECT_EQ(http_test::read_file("/tmp/kestrelix/geoip/de_v4.json"), "[\"5.1.0.0/16\"]");
  EXPECT_FALSE(maker_api::has_temporaries("/tmp/kestrelix/geoip"));
}

TEST_F(GeoipDataTest, RefusesHostileIndexEntriesAndNonArrayFiles) {
  const std::vector<geoip_index_entry> hostile = {
      {"de", "", "", "http://elsewhere.example/x.json", "", ""},
      {"de", "", "", "/../../etc/passwd", "", ""},
      {"../de", "", "", "/de_v4.json", "", ""},
  };
  for (const auto &entry : hostile) EXPECT_EQ(geoip_download_family(entry, false, &ctx), -1) << entry.ipv4_url;
  EXPECT_TRUE(server.records().empty());

  mkdir_p("/tmp/kestrelix/geoip", 0755);
  ASSERT_EQ(geoip_write_atomic("/tmp/kestrelix/geoip/it_v4.json", "{\"a\":1}"), 0);
  EXPECT_EQ(geoip_load_list("it", false, nullptr), geoip_list_status::not_array);
  EXPECT_TRUE(logged("is not a JSON array"));
  EXPECT_EQ(geoip_write_atomic("/tmp/kestrelix/geoip/it_v4.json", ""), -1);
}

// A code file is read entry by entry: every string of a whole array, and
// nothing else; a file that is there but is no whole array is a failure of
// its own kind, never an empty list.
TEST(GeoipList, ReadsTheStringsOfAWholeArrayAndTellsEveryFailureFromEmpty) {
  ASSERT_TRUE(http_test::isolate());
  log_capture_start();
  ASSERT_EQ(mkdir_p("/tmp/kestrelix/geoip", 0755), 0);
  const struct {
    const char *text;  // none: no file
    geoip_list_status status;
    std::vector<std::string> entries;
    const char *logged;
  } rows[] = {
      {R"(["192.0.2.0/24","2001:db8::/32"])", geoip_list_status::read, {"192.0.2.0/24", "2001:db8::/32"}, nullptr},
      {"[]", geoip_list_status::read, {}, nullptr},
      {R"(["192.0.2.0/24", 5, null, {"a":"198.51.100.0/24"}, ["203.0.113.0/24"], "10.0.0.0/8"])",
       geoip_list_status::read, {"192.0.2.0/24", "10.0.0.0/8"}, nullptr},
      {nullptr, geoip_list_status::missing, {}, nullptr},
      {R"(["192.0.2.0/24","198.51.100.0/24")", geoip_list_status::unreadable, {}, "Failed to parse "},
      {R"(["192.0.2.0/24"] trailing)", geoip_list_status::unreadable, {}, "Failed to parse "},
      {"", geoip_list_status::unreadable, {}, "Failed to parse "},
      {R"({"ranges":["192.0.2.0/24"]})", geoip_list_status::not_array, {}, "is not a JSON array"},
      {R"("192.0.2.0/24")", geoip_list_status::not_array, {}, "is not a JSON array"},
  };
  const std::string path = geoip_list_path("zz", false);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(no file)");
    log_capture_clear();
    unlink(path.c_str());
    if (row.text) {
      ASSERT_EQ(file_write_text(path.c_str(), row.text), 0);
    }
    std::vector<std::string> entries;
    const geoip_list_status status = geoip_load_list("zz", false, [&entries](std::string_view e) { entries.emplace_back(e); });
    EXPECT_EQ(status, row.status);
    if (status == geoip_list_status::read) {
      EXPECT_EQ(entries, row.entries);
    }
    // One line naming the file, or none.
    const std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), row.logged ? 1u : 0u);
    if (row.logged) {
      EXPECT_TRUE(lines[0].find(row.logged) != std::string::npos && lines[0].find(path) != std::string::npos) << lines[0];
    }
  }
  // A code that could name another path is no file at all.
  EXPECT_EQ(geoip_load_list("../zz", false, nullptr), geoip_list_status::missing);
  log_capture_stop();
}

// A service API base too long for any URL is named, and nothing is asked.
TEST_F(GeoipDataTest, AnApiBaseTooLongForAUrlIsNamed) {
  ASSERT_TRUE(http_test::write_settings({{"api", "v2"}, {"api_base", base + "/" + std::string(300, 'x')}}));
  config_record_ptr config = excluding({"de"});
  EXPECT_EQ(geoip_download(config.get(), &ctx), -1);
  EXPECT_TRUE(logged("Failed to get API URL"));
  EXPECT_EQ(counters.geoip_index_unavailable, 1);
  EXPECT_TRUE(server.records().empty());
}

TEST_F(GeoipDataTest, CommunityModeV1AsksNothing) {
  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}, {"api_base", base + "/maker"}}));
  config_record_ptr config = excluding({"de"});  // IPv6 off: the context's default
  EXPECT_EQ(geoip_download(config.get(), &ctx), 0);
  EXPECT_TRUE(server.records().empty());
}

}  // namespace
