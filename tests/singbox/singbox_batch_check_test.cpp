// The batch check ahead of the per-proxy checks: whatever it runs, the per-
// proxy path afterwards refuses the same proxies with the same reasons and
// log lines as it does alone, and sing-box runs far less often.
#include "config/apply_build.h"
#include "singbox/singbox_batch_check.h"

#include "engine/config_check_cache.h"
#include "engine/engine_test_util.h"
#include "log_capture.h"
#include "singbox/section_proxy_runtime.h"
#include "singbox/singbox_check_neutral.h"
#include "singbox/singbox_emit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

// A QUIC proxy for a sing-box built without QUIC: refused by its check.
std::string refused_link(int i) {
  return "hysteria2://pw@bad" + std::to_string(i) + ".example.net:443?sni=bad.example.net#bad" + std::to_string(i);
}

std::string good_link(int i) {
  return "trojan://pw" + std::to_string(i) + "@n" + std::to_string(i) + ".example.net:443?sni=n" +
         std::to_string(i) + ".example.net#n" + std::to_string(i);
}

struct section_spec {
  std::vector<std::string> members;
  std::string chain;  // link of the section's chain proxy, or empty
};

struct batch_case {
  const char *name;
  std::vector<section_spec> sections;
  int per_proxy_runs;     // sing-box runs of the per-proxy path alone
  bool change_binary;     // the binary is replaced between the batch and the build
};

// What the build learns about each proxy.
struct outcome {
  std::string tag;
  uint32_t status = 0;
  std::string rule;
  bool operator==(const outcome &o) const { return tag == o.tag && status == o.status && rule == o.rule; }
};

struct run_result {
  std::vector<outcome> outcomes;
  std::vector<std::string> lines;
  int runs = 0;
};

// The configuration of the case, with each section's parsed proxies in `build`.
std::unique_ptr<config_record> make_config(const batch_case &c, apply_build &build) {
  auto config = std::make_unique<config_record>();
  build = apply_build();
  for (size_t s = 0; s < c.sections.size(); ++s) {
    section_record_ptr section(new section_record{});
    section->uci_name = "s" + std::to_string(s);
    section->enabled = true;
    section_build &b = build.sections.emplace_back();
    for (const std::string &link : c.sections[s].members) b.parsed_proxies.push_back(engine_test::parse(link));
    if (!c.sections[s].chain.empty()) {
      section->chain_type = std::string("proxy");
      b.chain_proxy_record = engine_test::parse(c.sections[s].chain);
    }
    config->sections.push_back(std::move(section));
  }
  return config;
}

const char kNoQuicBuild[] = "with_gvisor,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api";

class SingboxBatchCheck : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    calls = tree.root + "/calls";
    setenv("KX_SINGBOX_CALLS", calls.c_str(), 1);
    setenv("KX_SINGBOX_TAGS", kNoQuicBuild, 1);
    log_capture_start();
    fresh_binary();
  }
  void TearDown() override {
    log_capture_stop();
    unsetenv("KX_SINGBOX_CALLS");
    unsetenv("KX_SINGBOX_TAGS");
    EngineEnv::TearDown();
  }

  // A binary the cache has never seen: its own modification time.
  void fresh_binary() {
    const std::string path = install_singbox();
    const struct timespec times[2] = {{1000 + ++generation, 0}, {1000 + generation, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The cache forgets everything (as after a restart without its file): a
  // lookup for a binary that is not there unbinds the slot. The binary keeps
  // its identity, so its capability probes are not run again.
  void forget_cache() {
    ConfigCheckTicket ticket;
    bool hit = false;
    const std::string gone = bin_dir + "/gone";
    config_check_cache_lookup(CONFIG_CHECK_SINGBOX, gone.c_str(), "x", 1, &ticket, &hit);
  }

  // Runs on a configuration directory: the batch and per-proxy checks (the
  // capability probes of a new binary check single files).
  int check_runs() {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("check -C", 0) == 0) ++n;
    return n;
  }

  // The per-proxy checks of a build: each chain artifact, then each member
  // under its own tag.
  run_result build(const batch_case &c, bool batch) {
    forget_cache();
    std::filesystem::remove(calls);
    log_capture_clear();
    apply_build results;
    std::unique_ptr<config_record> config = make_config(c, results);
    config_check_cache_batch_begin();
    if (batch) {
      singbox_batch_precheck(config.get(), results, nullptr);
      if (c.change_binary) fresh_binary();
    }
    run_result r;
    for (auto [s, sb] : sections_with_builds(*config, results)) {
      section_proxy_runtime_prepare_chain_artifacts(s, sb);
      if (sb.chain_proxy_record)
        r.outcomes.push_back({s->uci_name + "-chain", static_cast<uint32_t>(sb.chain_singbox_status),
                              sb.chain_singbox_reason ? sb.chain_singbox_reason : ""});
      for (size_t i = 0; i < sb.parsed_proxies.size(); ++i) {
        const ProxyConfig *proxy = sb.parsed_proxies[i].get();
        RoutePlan plan;
        proxy_route_plan_init(&plan);
        proxy_orchestrator_build_route_plan(proxy, &plan);
        const std::string tag = s->uci_name + "-" + std::to_string(i);
        EmitResult e = singbox_emit_bridge_emit(proxy, &plan, tag.c_str(), true, s->uci_name.c_str());
        r.outcomes.push_back({tag, e.status, e.trace.emit_reject_rule ? e.trace.emit_reject_rule : ""});
        proxy_emit_result_release(&e);
      }
    }
    config_check_cache_batch_end(true);
    for (const std::string &line : logged_lines())
      if (line.find("[singbox_batch_check]") == std::string::npos) r.lines.push_back(line);
    r.runs = check_runs();
    return r;
  }

  std::string calls;
  int generation = 0;
};

std::vector<std::string> goods(int from, int count) {
  std::vector<std::string> links;
  for (int i = from; i < from + count; ++i) links.push_back(good_link(i));
  return links;
}

TEST_F(SingboxBatchCheck, SameVerdictsAndLinesAsThePerProxyPathWithFewerRuns) {
  std::vector<std::string> one_bad = goods(0, 12);
  one_bad.insert(one_bad.begin() + 9, refused_link(0));
  const batch_case cases[] = {
      {"all valid", {{goods(0, 6), ""}, {goods(6, 6), ""}}, 12, false},
      {"one refused among many", {{goods(100, 8), ""}, {one_bad, ""}}, 21, false},
      {"chain proxy and its members", {{goods(200, 3), good_link(299)}}, 4, false},
      {"binary replaced after the batch", {{goods(300, 4), ""}}, 4, true},
  };
  for (const batch_case &c : cases) {
    SCOPED_TRACE(c.name);
    const run_result alone = build(c, false);
    const run_result batched = build(c, true);
    EXPECT_EQ(alone.runs, c.per_proxy_runs);
    EXPECT_EQ(batched.outcomes, alone.outcomes);
    EXPECT_EQ(batched.lines, alone.lines);
    const int n = c.per_proxy_runs;
    if (c.change_binary) {
      // The batch's verdicts belong to the old binary: every proxy is checked again.
      EXPECT_EQ(batched.runs, 1 + n);
    } else {
      int refused = 0;
      for (const outcome &o : alone.outcomes) refused += o.status == EMIT_REJECTED;
      if (refused == 0) EXPECT_EQ(batched.runs, 1);
      else EXPECT_LE(batched.runs, 2 * std::log2(n) + 2);
    }
  }
}

TEST_F(SingboxBatchCheck, RefusedProxyIsNamedByThePerProxyCheck) {
  std::vector<std::string> links = goods(0, 5);
  links.push_back(refused_link(1));
  const run_result r = build({"refused", {{links, ""}}, 6, false}, true);
  EXPECT_EQ(r.outcomes.back().status, static_cast<uint32_t>(EMIT_REJECTED));
  EXPECT_EQ(r.outcomes.back().rule, "singbox_runtime_check_failed");
  int named = 0;
  for (const std::string &line : r.lines) named += line.find("Per-proxy sing-box emit s0-5 config check failed") != std::string::npos;
  EXPECT_EQ(named, 1);
}

TEST_F(SingboxBatchCheck, WarmCacheRunsNothing) {
  const batch_case c{"warm", {{goods(0, 10), ""}}, 10, false};
  apply_build results;
  std::unique_ptr<config_record> config = make_config(c, results);
  config_check_cache_batch_begin();
  EXPECT_EQ(singbox_batch_precheck(config.get(), results, nullptr).processes, 1);
  config_check_cache_batch_end(true);
  std::filesystem::remove(calls);
  config_check_cache_batch_begin();
  const singbox_batch_stats again = singbox_batch_precheck(config.get(), results, nullptr);
  config_check_cache_batch_end(true);
  EXPECT_EQ(again.outbounds, 0u);
  EXPECT_EQ(check_runs(), 0);
}

// The whole configuration's check builds every outbound anyway: however many
// proxies a router has, the batch ahead of the build is one run when all pass.
TEST_F(SingboxBatchCheck, EveryUnknownOutboundGoesIntoOneRun) {
  batch_case c{"large", {}, 0, false};
  for (int s = 0; s < 42; ++s) c.sections.push_back({goods(s * 50, 50), ""});
  apply_build results;
  std::unique_ptr<config_record> config = make_config(c, results);
  config_check_cache_batch_begin();
  const singbox_batch_stats stats = singbox_batch_precheck(config.get(), results, nullptr);
  config_check_cache_batch_end(true);
  EXPECT_EQ(stats.outbounds, 2100u);
  EXPECT_EQ(stats.passed, 2100u);
  EXPECT_EQ(stats.processes, 1);
  EXPECT_EQ(check_runs(), 1);
}

TEST_F(SingboxBatchCheck, NeutralTextDiffersOnlyInTheTag) {
  json_ptr outbound(json_tokener_parse(R"({"type":"socks","tag":"real","server":"h","server_port":1})"));
  EXPECT_EQ(singbox_check_neutral_text(outbound.get()),
            R"({"type":"socks","tag":"kx-check","server":"h","server_port":1})");
  json_object *tag = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(outbound.get(), "tag", &tag));
  EXPECT_STREQ(json_object_get_string(tag), "real");
  json_ptr untagged(json_tokener_parse(R"({"type":"socks"})"));
  EXPECT_EQ(singbox_check_neutral_text(untagged.get()), "");
}

}  // namespace
