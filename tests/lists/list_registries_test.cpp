// Per-section list registries and the order-independent missing-lists hash.
#include "lists/list_registries.h"

#include <gtest/gtest.h>

#include <string>

#include "json_test_util.h"
#include "log_capture.h"
#include "platform/json_ptr.h"

namespace {

json_ptr array_of(std::initializer_list<const char *> items) {
  json_ptr a(json_object_new_array());
  for (const char *s : items) json_object_array_add(a.get(), json_object_new_string(s));
  return a;
}

uint64_t hash_of(std::initializer_list<std::pair<const char *, const char *>> keys) {
  lists_missing_hash h;
  for (const auto &k : keys) lists_missing_hash_add(&h, k.first, array_of({k.second}).get());
  return lists_missing_hash_value(&h);
}

TEST(ListRegistries, MissingHashIgnoresOrderAndRepeats) {
  EXPECT_EQ(hash_of({}), 0u);
  uint64_t ab = hash_of({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(ab, hash_of({{"b", "y"}, {"a", "x"}}));
  EXPECT_EQ(hash_of({{"a", "x"}}), hash_of({{"a", "x"}, {"a", "x"}}));
  EXPECT_NE(ab, hash_of({{"a", "x"}}));
  EXPECT_NE(hash_of({{"ab", "c"}}), hash_of({{"a", "bc"}}));
  EXPECT_NE(hash_of({{"a", "x"}}), 0u);
}

TEST(ListRegistries, MissingHashVector) {
  // One key computed by hand from the published constants.
  uint64_t h = 0x14650fb0739d0383ULL;
  for (unsigned char c : std::string("s\x1fl")) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  auto rotl = [](uint64_t v, unsigned b) { return b ? (v << b) | (v >> (64 - b)) : v; };
  uint64_t first = rotl(h, h & 63), second = h * 0x9e3779b97f4a7c15ULL;
  uint64_t t = first ^ rotl(second, 17), m = 0xd6e8feb86659fd93ULL;
  EXPECT_EQ(hash_of({{"s", "l"}}), t ^ m);
}

TEST(ListRegistries, StatusDocumentSkipsPrivateMembers) {
  json_ptr status = parse(
      R"({"_globals":{"missing_lists":["g"]},"s1":{"missing_lists":["x"]},"s2":{"total_lists":3}})");
  lists_missing_hash h;
  lists_missing_hash_add_status(&h, status.get());
  EXPECT_EQ(lists_missing_hash_value(&h), hash_of({{"s1", "x"}}));
  json_ptr number(json_object_new_int(1));
  EXPECT_EQ(lists_missing_hash_add(&h, "s", number.get()), 0);
}

TEST(ListRegistries, DownloadRegistryDeduplicatesAndHoldsTwentyFiveSections) {
  lists_download_reset_section_stats();
  lists_download_note_failed_list("s0", "tag-a");
  lists_download_note_failed_list("s0", "tag-a");
  lists_download_note_failed_list("s0", "");
  for (int i = 1; i < 30; ++i) lists_download_count_section_list(("s" + std::to_string(i)).c_str());
  lists_download_note_failed_list("s29", "tag-z");
  std::lock_guard<std::mutex> lock(lists_download_registry_mutex());
  EXPECT_EQ(lists_download_registry_count(), LISTS_REGISTRY_SLOTS);
  EXPECT_EQ(compact(lists_download_registry_failed(0)), R"(["tag-a"])");
  for (int i = 0; i < lists_download_registry_count(); ++i)
    EXPECT_STRNE(lists_download_registry_section(i), "s29");
}

TEST(ListRegistries, LoaderRegistriesCountAndRecordMissingLists) {
  log_capture_start();
  lists_loader_reset_section_stats();
  lists_loader_count_section_list("a");
  lists_loader_count_section_list("a");
  EXPECT_EQ(lists_loader_section_list_count("a"), 2);
  for (int i = 0; i < 26; ++i) lists_loader_note_missing_list(("m" + std::to_string(i)).c_str(), "L");
  // The 26th section is not recorded, yet its list is still said.
  EXPECT_EQ(logged_count("list unavailable: L"), 26);
  EXPECT_TRUE(logged("Section m25: list unavailable: L"));
  EXPECT_EQ(lists_loader_missing_lists("m25"), nullptr);
  EXPECT_EQ(compact(lists_loader_missing_lists("m0")), R"(["L"])");
  lists_loader_reset_section_stats();
  EXPECT_EQ(lists_loader_section_list_count("a"), 0);
  EXPECT_EQ(lists_loader_missing_lists("m0"), nullptr);
  log_capture_stop();
}

// A name longer than a slot keeps is found again by every reader through
// the part the slot holds: its count grows, its list is noted once, and the
// download registry gives it one slot.
TEST(ListRegistries, ALongNameFindsItsSlotInEveryRegistry) {
  log_capture_start();
  lists_loader_reset_section_stats();
  lists_download_reset_section_stats();
  lists_report_forget();
  const std::string name(70, 's');
  lists_loader_count_section_list(name.c_str());
  lists_loader_count_section_list(name.c_str());
  EXPECT_EQ(lists_loader_section_list_count(name.c_str()), 2);
  lists_report_not_applied("m", name, "L", "/x/L.json", "is not there");
  lists_report_not_applied("m", name, "L", "/y/L.srs", "cannot be decompiled");
  EXPECT_EQ(compact(lists_loader_missing_lists(name.c_str())), R"(["L"])");
  EXPECT_EQ(logged_count("list unavailable: L"), 1);
  lists_download_note_failed_list(name.c_str(), "tag-a");
  lists_download_note_failed_list(name.c_str(), "tag-b");
  {
    std::lock_guard<std::mutex> lock(lists_download_registry_mutex());
    EXPECT_EQ(lists_download_registry_count(), 1);
    EXPECT_EQ(compact(lists_download_registry_failed(0)), R"(["tag-a","tag-b"])");
  }
  lists_loader_reset_section_stats();
  lists_download_reset_section_stats();
  lists_report_forget();
  log_capture_stop();
}

}  // namespace

namespace {

// A list not applied is named once in a piece of work, whichever readers
// meet it, and is in its section's registry whenever the registry is read:
// after the registry was emptied (a status save) it is noted again without
// a second ERR; the next piece of work names it afresh.
TEST(ListRegistries, AListNotAppliedIsNamedOnceAndAlwaysNoted) {
  log_capture_start();
  lists_loader_reset_section_stats();
  lists_report_forget();
  const char *line = "[m1] Section s: list L not applied: /x/L.json ends before its document does";
  lists_report_not_applied("m1", "s", "L", "/x/L.json", "ends before its document does");
  lists_report_not_applied("m2", "s", "L", "/y/L.srs", "cannot be decompiled");
  lists_report_not_applied("m1", "t", "L", "/x/L.json", "is not there");
  EXPECT_EQ(logged_count(" not applied: "), 2);
  EXPECT_TRUE(logged(line));
  EXPECT_TRUE(logged("[m1] Section t: list L not applied: /x/L.json is not there"));
  EXPECT_EQ(compact(lists_loader_missing_lists("s")), R"(["L"])");
  lists_loader_reset_section_stats();
  lists_report_not_applied("m2", "s", "L", "/y/L.srs", "cannot be decompiled");
  EXPECT_EQ(compact(lists_loader_missing_lists("s")), R"(["L"])");
  EXPECT_EQ(logged_count(" not applied: "), 2);
  lists_report_forget();
  lists_loader_reset_section_stats();
  lists_report_not_applied("m1", "s", "L", "/x/L.json", "ends before its document does");
  EXPECT_EQ(logged_count(line), 2);
  lists_loader_reset_section_stats();
  lists_report_forget();
  log_capture_stop();
}

}  // namespace
