// The published runtime view under concurrent readers: a reader never sees a
// configuration whose sections or builds come from two applies, and a view a
// reader holds stays whole while newer ones are published; what only the
// apply reads is not part of the view.
#include "config/apply_build.h"
#include "config/runtime_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSections = 8;
constexpr int kPublications = 300;
constexpr int kReaders = 4;

// One apply's finished configuration and build: every section and its build
// carry the apply's stamp, so a mixed view shows as two stamps in one
// snapshot.
struct applied {
  config_record_ptr config;
  apply_build_ptr build;
};

applied applied_config(int stamp) {
  applied out{config_record_ptr(new config_record()), apply_build_ptr(new apply_build())};
  for (int i = 0; i < kSections; ++i) {
    section_record_ptr s(new section_record());
    s->uci_name = "s" + std::to_string(i);
    s->server_port = stamp;
    section_build b;
    b.tproxy_port = stamp;
    b.outbound_tag = s->uci_name + "@" + std::to_string(stamp);
    out.config->sections.push_back(std::move(s));
    out.build->sections.push_back(std::move(b));
  }
  return out;
}

uint64_t publish(applied a) { return runtime_snapshot_publish(std::move(a.config), std::move(a.build)); }

// The stamp the whole snapshot carries, or -1 when its sections disagree.
int snapshot_stamp(const runtime_snapshot &snapshot) {
  const config_record &config = *snapshot.config;
  if (config.sections.size() != kSections) return -1;
  const int stamp = config.sections[0]->server_port;
  for (size_t i = 0; i < config.sections.size(); ++i) {
    const auto &s = config.sections[i];
    const section_build *b = runtime_snapshot_section_build(snapshot, i);
    if (!b || s->server_port != stamp || b->tproxy_port != stamp) return -1;
    if (b->outbound_tag != s->uci_name + "@" + std::to_string(stamp)) return -1;
  }
  return stamp;
}

TEST(RuntimeSnapshotTest, ReadersNeverSeeSectionsFromTwoApplies) {
  publish(applied_config(0));
  std::atomic<bool> writer_done{false};
  std::atomic<int> readers_started{0};
  std::vector<int> mixed(kReaders, 0);
  std::vector<int> backwards(kReaders, 0);
  std::vector<int> seen(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int last_stamp = -1;
      uint64_t last_generation = 0;
      runtime_snapshot_ptr held;  // an older view kept across publications
      bool started = false;
      while (!writer_done.load()) {
        runtime_snapshot_ptr now = runtime_snapshot_current();
        if (!now || !now->config) continue;
        const int stamp = snapshot_stamp(*now);
        if (stamp < 0) ++mixed[r];
        if (stamp < last_stamp || now->generation < last_generation) ++backwards[r];
        last_stamp = stamp;
        last_generation = now->generation;
        ++seen[r];
        if (held && snapshot_stamp(*held) < 0) ++mixed[r];
        if (seen[r] % 16 == 0) held = now;
        if (!started) {
          started = true;
          readers_started.fetch_add(1);
        }
      }
    });
  }
  // Publish only once every reader is reading, so the swaps meet readers.
  while (readers_started.load() < kReaders) std::this_thread::yield();
  uint64_t generation = 0;
  for (int stamp = 1; stamp <= kPublications; ++stamp) {
    const uint64_t next = publish(applied_config(stamp));
    EXPECT_GT(next, generation);
    generation = next;
  }
  writer_done.store(true);
  for (auto &t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(mixed[r], 0) << "reader " << r;
    EXPECT_EQ(backwards[r], 0) << "reader " << r;
    EXPECT_GT(seen[r], 0) << "reader " << r;
  }
  runtime_snapshot_ptr last = runtime_snapshot_current();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->generation, generation);
  EXPECT_EQ(snapshot_stamp(*last), kPublications);
}

TEST(RuntimeSnapshotTest, NoneWithdrawsTheViewWhileAHeldOneStaysWhole) {
  const uint64_t first = publish(applied_config(7));
  runtime_snapshot_ptr held = runtime_snapshot_current();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->generation, first);
  EXPECT_EQ(runtime_snapshot_publish(nullptr, nullptr), first + 1);
  EXPECT_EQ(runtime_snapshot_current(), nullptr);
  EXPECT_EQ(snapshot_stamp(*held), 7);
  EXPECT_EQ(runtime_snapshot_section_build(*held, kSections), nullptr);
}

// The view keeps what the runtime reads of a section (its settled state, tag,
// port, the chosen proxy's record) and not what only the apply read: the
// pool parsed from the sources and the generated engine documents, which
// the next apply builds anew.
TEST(RuntimeSnapshotTest, TheViewLetsGoOfTheApplysWorkingState) {
  applied a = applied_config(3);
  section_build &b = a.build->sections[1];
  b.main_proxy_record.reset(new ProxyConfig());
  b.runtime_disabled = true;
  b.runtime_disabled_reason = "kept";
  for (int i = 0; i < 3; ++i) {
    b.parsed_proxies.emplace_back(new ProxyConfig());
    b.parsed_proxy_names.push_back("proxy_" + std::to_string(i));
  }
  json_ptr section_build::*const documents[] = {&section_build::main_outbound,   &section_build::failover_outbound,
                                                &section_build::runtime_inbound_tags, &section_build::member_tags,
                                                &section_build::chain_outbound,  &section_build::chain_xray_outbound};
  for (json_ptr section_build::*document : documents) (b.*document).reset(json_object_new_object());
  publish(std::move(a));

  runtime_snapshot_ptr view = runtime_snapshot_current();
  ASSERT_TRUE(view);
  EXPECT_EQ(snapshot_stamp(*view), 3);
  const section_build *kept = runtime_snapshot_section_build(*view, 1);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->main_proxy_record, nullptr);
  EXPECT_TRUE(kept->runtime_disabled);
  EXPECT_EQ(kept->runtime_disabled_reason, "kept");
  EXPECT_TRUE(kept->parsed_proxies.empty());
  EXPECT_EQ(kept->parsed_proxies.capacity(), 0u);
  EXPECT_TRUE(kept->parsed_proxy_names.empty());
  for (size_t i = 0; i < std::size(documents); ++i) EXPECT_EQ(kept->*documents[i], nullptr) << "document " << i;
}

}  // namespace
