// The apply's DNS step: the deferred clean-up of the sets only the outgoing
// dnsmasq fed, against the recording backend.
#include "apply/apply_dns_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/nft_setup.h"
#include "tests/support/nft_recording_backend.h"

namespace {

// Each set is asked for alone, never listed (a listing carries every
// element of the table's sets); a set already gone is passed over, the
// others are flushed or deleted as queued, and nothing stays queued.
TEST(ApplyDnsStep, DeferredSetCleanupAsksForEachSetAlone) {
  nft_recording_backend rec;
  rec.respond([](const std::string &text, std::string &, std::string &err) {
    if (text == "get set inet kestrelix gone") {
      err = "Error: No such file or directory";
      return -1;
    }
    return 0;
  });
  config_nftables_finish_deferred_cleanup({{"old_fed", false}, {"kept_fed", true}, {"gone", false}});
  ASSERT_EQ(config_finalize_deferred_dnsmasq_set_cleanup("Config apply", true), 0);
  EXPECT_TRUE(config_nftables_deferred_actions().empty());
  const std::vector<std::string> want = {"get table inet kestrelix",        "get set inet kestrelix old_fed",
                                         "delete set inet kestrelix old_fed", "get set inet kestrelix kept_fed",
                                         "flush set inet kestrelix kept_fed", "get set inet kestrelix gone"};
  EXPECT_EQ(rec.texts(), want);
}

}  // namespace
