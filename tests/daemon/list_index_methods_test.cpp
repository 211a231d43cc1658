// The lists cache methods: a cache the memory cannot read now is answered
// with the bus's error, never with an empty list the web interface would
// show as "no lists".
#include "daemon/list_index_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "alloc_refusal.h"
#include "daemon_unit_support.h"

namespace {

// Far below what either cache needs: the read of the file is refused.
constexpr size_t kRefusedAbove = 64;

TEST(ListIndexMethods, ACacheTheMemoryCannotReadIsNoEmptyList) {
  daemon_test::tree tree;
  const std::string dir = tree.root() + "/tmp/kestrelix";
  std::filesystem::create_directories(dir + "/geoip");
  daemon_test::write_file(dir + "/community_lists_cache.json",
                          R"({"lists":[{"name":"google","label":"Google"},{"name":"youtube","label":"YouTube"}]})");
  daemon_test::write_file(dir + "/geoip/index.json", R"({"codes":[{"code":"de","label":"Germany"},{"code":"fr"}]})");
  daemon_test::write_file(dir + "/community_resources_cache.json",
                          R"({"api_version":"v2","resources":{"ads":{"count":1},"video":{"count":2}}})");
  struct row {
    const char *method;
    json_ptr (*reply)();
    const char *list;    // the reply's member holding the list (an array or an object)
    const char *nested;  // the list's own member inside it, or none
  };
  const row rows[] = {{"community_lists", community_lists_reply, "lists", "lists"},
                      {"community_resources", community_resources_reply, "resources", nullptr},
                      {"geoip_codes", geoip_codes_reply, "codes", nullptr}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.method);
    {
      alloc_refusal_scope refused(kRefusedAbove);
      EXPECT_EQ(r.reply(), nullptr);
    }
    json_ptr reply = r.reply();
    ASSERT_NE(reply, nullptr);
    json_object *list = json_object_object_get(reply.get(), r.list);
    if (r.nested) list = json_object_object_get(list, r.nested);
    const size_t entries = json_object_is_type(list, json_type_object) ? size_t(json_object_object_length(list))
                                                                        : json_object_array_length(list);
    EXPECT_EQ(entries, 2u);
  }
}

}  // namespace
