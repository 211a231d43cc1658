// The status document as its readers see it: what the last apply wrote,
// with each section's live failover state joined in.
#include "health/status_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/json_helpers.h"
#include "dns/dns_catalog_fixture.h"
#include "health/failover_state.h"

namespace {

TEST(StatusDocument, TheLiveFailoverStateJoinsEachSection) {
  dns_catalog_root tree;
  failover_state_clear();
  tree.write("tmp/kestrelix/status.json",
             R"({"office":{"applied_enabled":true,"failover_active":"stale"},"odd":7,)"
             R"("_globals":{"x":1}})");
  failover_state_update("office", "failover", true, true, false, false);
  failover_state_update("odd", "main", false, true, false, false);
  failover_state_update("fresh", "main", true, true, false, false);

  json_ptr doc = status_read_with_failover_state();
  json_object *office = json_member(doc.get(), "office");
  EXPECT_TRUE(json_get_bool(office, "applied_enabled")) << "the applied members stay";
  EXPECT_STREQ(json_get_string(office, "failover_active"), "failover") << "the live value wins";
  EXPECT_TRUE(json_get_bool(office, "failover_recovering_main"));
  // A section without an object entry gets the live object itself.
  EXPECT_EQ(json_get_string(json_member(doc.get(), "odd"), "failover_active"), std::string("main"));
  EXPECT_TRUE(json_get_bool(json_member(doc.get(), "fresh"), "failover_runtime_enabled"));
  EXPECT_EQ(json_to_text(json_member(doc.get(), "_globals")), "{\"x\":1}");

  // Without a document the live state alone is shown.
  failover_state_clear();
  unlink(tree.path("tmp/kestrelix/status.json").c_str());
  failover_state_update("office", "main", true, true, false, false);
  doc = status_read_with_failover_state();
  EXPECT_EQ(json_object_object_length(doc.get()), 1);
  failover_state_clear();
}

}  // namespace
