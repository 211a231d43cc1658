// The end-state check of the teardowns: no hook of ours may be left in the
// platform firewall's tables, however long the ruleset is.
#include "apply/config_teardown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/environment.h"
#include "http_test_env.h"

namespace fs = std::filesystem;

namespace {

std::string ruleset() {
  std::string out;
  FILE *p = popen("nft list ruleset", "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

int nft_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
  return system(("nft -f " + path).c_str());
}

TEST(ConfigTeardown, Fw4RemnantsAreFoundAnywhereInALongRuleset) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  char tmpl[] = "/tmp/kx-teardown-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  env_fake_scope env(root.string());
  const std::string include = (root / "usr/share/nftables.d/ruleset-post/30-kestrelix.nft").string();
  const std::string script = (root / "ruleset.nft").string();

  // Well over 64 KiB of the platform's own rules before ours.
  std::string padding = "add chain inet fw4 padding\n";
  for (int i = 0; i < 1500; ++i)
    padding += "add rule inet fw4 padding ip saddr 10.0." + std::to_string(i / 250) + "." +
               std::to_string(i % 250) + " counter accept comment \"platform rule " + std::to_string(i) + "\"\n";

  const struct {
    const char *what;
    bool fw4, long_ruleset, our_chain, include_file;
    int absent;
  } rows[] = {
      {"no platform firewall", false, false, false, false, 1},
      {"a short clean fw4", true, false, false, false, 1},
      {"our chain in a short fw4", true, false, true, false, 0},
      {"a long clean fw4", true, true, false, false, 1},
      {"our chain after a long fw4", true, true, true, false, 0},
      {"our include file left", true, false, false, true, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(system("nft flush ruleset"), 0);
    fs::remove(include);
    std::string text;
    if (r.fw4) text += "add table inet fw4\nadd chain inet fw4 input { type filter hook input priority filter; }\n";
    if (r.long_ruleset) text += padding;
    // Our hook is the last thing listed.
    if (r.our_chain)
      text += std::string("add chain inet fw4 kestrelix-tproxy\nadd rule inet fw4 ") +
              (r.long_ruleset ? "padding" : "input") + " jump kestrelix-tproxy\n";
    if (!text.empty()) {
      ASSERT_EQ(nft_file(script, text), 0);
    }
    if (r.long_ruleset) {
      const std::string listed = ruleset();
      EXPECT_GT(listed.find("kestrelix-tproxy"), size_t(64 * 1024)) << listed.size();
    }
    if (r.include_file) {
      fs::create_directories(fs::path(include).parent_path());
      std::ofstream(include) << "jump kestrelix-tproxy\n";
    }
    EXPECT_EQ(fw4_tproxy_remnants_absent(), r.absent);
  }
  EXPECT_EQ(system("nft flush ruleset"), 0);
  fs::remove_all(root);
}

}  // namespace
