// The command `check` of the real binary against /etc/config/kestrelix of a
// private sandbox: one sandbox runs every case in turn, so the test stays
// quick. Each case is judged by its whole output and exit status.
#include "cli/check_config.h"

#include <gtest/gtest.h>

#include <map>

#include "run_binary.h"

namespace {

// The package text of a case that has no /etc/config/kestrelix at all.
constexpr const char kMissingPackage[] = "(no package file)";

struct check_case {
  std::string name;
  std::string package;
  std::string flag;
};

struct check_output {
  int status = -1;
  std::string out, err;
  std::string log;  // the lines a run sent to the system log, where kept
};

// Runs a script in a private sandbox ($1 is the binary) that leaves the
// outputs of its runs as /tmp/check/<n>.out, .err, .rc (and .log); they come
// back keyed by <n>.
std::map<std::string, check_output> run_check_script(std::string script) {
  script += "cd /tmp/check && for f in *; do printf '@@%s %s\\n' \"$f\" \"$(wc -c < \"$f\")\"; cat \"$f\"; done\n";
  run_result r = run_in_sandbox({"sh", "-c", script, "sh", KX_BINARY});
  EXPECT_EQ(r.status, 0) << r.err;

  std::map<std::string, check_output> results;
  size_t pos = 0;
  while ((pos = r.out.find("@@", pos)) != std::string::npos) {
    size_t nl = r.out.find('\n', pos);
    std::string header = r.out.substr(pos + 2, nl - pos - 2);
    size_t sp = header.find(' ');
    std::string file = header.substr(0, sp);
    size_t length = std::stoul(header.substr(sp + 1));
    std::string body = r.out.substr(nl + 1, length);
    pos = nl + 1 + length;
    size_t dot = file.find('.');
    check_output &o = results[file.substr(0, dot)];
    std::string kind = file.substr(dot + 1);
    if (kind == "out") o.out = body;
    if (kind == "err") o.err = body;
    if (kind == "log") o.log = body;
    if (kind == "rc") o.status = std::stoi(body);
  }
  return results;
}

// Runs `kestrelix check` once per case; the outputs come back keyed by name.
std::map<std::string, check_output> run_checks(const std::vector<check_case> &cases) {
  std::string script = "mkdir -p /etc/config /tmp/check\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // Every package ends with a line end (or is empty), as a here-document needs.
    if (cases[i].package == kMissingPackage)
      script += "rm -f /etc/config/kestrelix\n";
    else
      script += "cat > /etc/config/kestrelix <<'KX_PACKAGE_END'\n" + cases[i].package + "KX_PACKAGE_END\n";
    script += "\"$1\" check " + cases[i].flag + " > /tmp/check/" + n + ".out 2> /tmp/check/" + n +
              ".err; echo $? > /tmp/check/" + n + ".rc\n";
  }
  std::map<std::string, check_output> by_number = run_check_script(script);
  std::map<std::string, check_output> results;
  for (auto &[n, o] : by_number) results[cases[std::stoul(n)].name] = std::move(o);
  return results;
}

constexpr const char kSkippedOne[] = "Error: 1 section(s) would be skipped by the apply\n";
const std::string kLoaded = "Configuration valid\n";
const std::string kTail = "  Clash API: disabled (port 9090)\n  TPROXY port: 2154\n";
const std::string kFakeIpOn = "  FakeIP: enabled (198.18.0.0/15)\n";

struct expected_check {
  std::string name;
  int status;
  std::string out;
  std::string err;  // the whole standard error
};

TEST(CheckCommand, ReportsTheConfigurationOrRefusesIt) {
  const std::string long_name(33, 'x');
  const std::string secret = "hunter2-do-not-show";
  auto results = run_checks({
      {"full",
       "config engine 'engine'\n\toption clash_api_enabled '1'\n\toption clash_api_port '9999'\n"
       "config section 'video'\n\tlist user_domains 'video.example'\n"
       "config section 'office'\n\toption connection_type 'vpn'\n"
       "config section '" + long_name + "'\n"
       "config section 'kids'\n\toption connection_type 'block'\n\toption disable_fakeip '1'\n",
       "-v"},
      {"empty", "", ""},
      {"good",
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'socks5://user:" + secret + "@proxy.example:1080'\n"
       "\tlist user_subnets '10.0.0.0/8'\n\toption user_subnets_text '192.168.1.0/24 # office'\n",
       ""},
      {"unparsable_link",
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'socks5:/127.0.0.1:1080'\n\tlist user_domains 'video.example'\n"
       "config section 'music'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'socks5://proxy.example:1080'\n\tlist user_domains 'music.example'\n",
       ""},
      {"no_link",
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\tlist user_domains 'video.example'\n",
       ""},
      {"secret_in_bad_link",
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'trojan://" + secret + "@proxy.example:99999?sni=" + secret + "'\n"
       "\tlist user_domains 'video.example'\n",
       ""},
      // A dedicated configuration is read into the pool before the build
      // takes its proxy; one missing its key has no proxy at all.
      {"snell",
       "config section 'full'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'snell'\n"
       "\toption snell_server 'snell.example'\n\toption snell_server_port '8443'\n"
       "\toption snell_psk '" + secret + "'\n\tlist user_domains 'video.example'\n"
       "config section 'keyless'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'snell'\n"
       "\toption snell_server 'snell.example'\n\toption snell_server_port '8443'\n"
       "\tlist user_domains 'music.example'\n",
       ""},
      // A link the group cannot parse is dropped; a group left with no
      // member at all is skipped, unless an interface can still join it.
      {"urltest",
       "config section 'mixed'\n\toption connection_type 'urltest'\n"
       "\tlist urltest_proxy_links 'trojan://" + secret + "@a.example:443'\n"
       "\tlist urltest_proxy_links 'trojan://" + secret + "@b.example:99999#Backup'\n"
       "\tlist user_domains 'mixed.example'\n"
       "config section 'dead'\n\toption connection_type 'urltest'\n"
       "\tlist urltest_proxy_links 'socks5:/127.0.0.1:1080'\n\tlist user_domains 'dead.example'\n"
       "config section 'iface'\n\toption connection_type 'urltest'\n"
       "\tlist urltest_proxy_links 'socks5:/127.0.0.1:1080'\n"
       "\toption urltest_extra_vpn_interfaces_enabled '1'\n\tlist urltest_extra_vpn_interfaces 'wg0'\n"
       "\tlist user_domains 'iface.example'\n",
       ""},
      {"custom_outbound",
       "config section 'own'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'outbound'\n"
       "\toption outbound_json '{\"outbounds\": [{\"type\": \"socks\", \"server\": \"proxy.example\", "
       "\"server_port\": 1080}]}'\n\tlist user_domains 'own.example'\n"
       "config section 'broken'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'outbound'\n"
       "\toption outbound_json '{\"type\": \"socks\",'\n\tlist user_domains 'broken.example'\n"
       "config section 'empty'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'outbound'\n"
       "\tlist user_domains 'empty.example'\n",
       ""},
      {"invalid_subnets",
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'socks5://proxy.example:1080'\n"
       "\tlist user_subnets '300.1.1.1/99'\n\tlist user_subnets '10.0.0.0/8'\n"
       "\toption user_subnets_text '192.168.1.0/24 10.1.1.1/40 # office'\n",
       ""},
      {"catch_all_unparsable",
       "config section 'all'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption catch_all '1'\n\toption proxy_string 'socks5:/127.0.0.1:1080'\n"
       "config section 'below'\n\toption connection_type 'block'\n\tlist user_domains 'ads.example'\n",
       ""},
      {"fakeip_off",
       "config section 'office'\n\toption connection_type 'vpn'\n\toption interface 'wg0'\n"
       "\tlist user_domains 'corp.example'\n"
       "config section 'video'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
       "\toption proxy_string 'socks5://proxy.example:1080'\n\toption disable_fakeip '1'\n"
       "\tlist user_domains 'video.example'\n"
       "config section 'off'\n\toption enabled '0'\n\toption connection_type 'proxy'\n",
       ""},
      {"fakeip_ipv6",
       "config engine 'engine'\n\toption ipv6_enabled '1'\n"
       "config section 'kids'\n\toption connection_type 'block'\n\tlist user_domains 'ads.example'\n",
       ""},
      {"missing", kMissingPackage, ""},
      {"plain_dns", "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server 'dns.example'\n", ""},
      {"unreadable", "config section 'a-b'\n", ""},
  });

  const std::vector<expected_check> expected = {
      {"full", 1,
       "Checking Kestrelix configuration...\n" + kLoaded + "  Sections: 2\n" + kFakeIpOn +
           "  Clash API: enabled (port 9999)\n"
           "  TPROXY port: 2154\n"
           "Warning: skipped invalid sections: 2\n"
           "  - office\n"
           "  - " + long_name + "\n",
       "Error: 2 section(s) would be skipped by the apply\n"},
      {"empty", 1, "", "Error: Failed to load configuration\n"},
      {"good", 0, kLoaded + "  Sections: 1\n" + kFakeIpOn + kTail, ""},
      {"unparsable_link", 1,
       kLoaded + "  Sections: 2\n" + kFakeIpOn + kTail +
           "Warning: section video would be skipped: failed to parse proxy URL: [redacted]... (proxy parse failed)\n",
       kSkippedOne},
      {"no_link", 1,
       kLoaded + "  Sections: 1\n" + kFakeIpOn + kTail +
           "Warning: section video would be skipped: proxy source not specified (type=url)\n",
       kSkippedOne},
      {"snell", 1,
       kLoaded + "  Sections: 2\n" + kFakeIpOn + kTail +
           "Warning: section keyless would be skipped: proxy source not specified (type=snell)\n",
       kSkippedOne},
      {"urltest", 1,
       kLoaded + "  Sections: 3\n" + kFakeIpOn + kTail +
           "Warning: section mixed would be degraded: failed to parse proxy[1] 'Backup': "
           "trojan://b.example:99999... (Trojan: parse failed)\n"
           "Warning: section dead would be skipped: failed to parse proxy[0]: [redacted]... (proxy parse failed)\n"
           "Warning: section iface would be degraded: failed to parse proxy[0]: [redacted]... (proxy parse failed)\n",
       kSkippedOne},
      {"custom_outbound", 1,
       kLoaded + "  Sections: 3\n" + kFakeIpOn + kTail +
           "Warning: section broken would be skipped: invalid outbound JSON\n"
           "Warning: section empty would be skipped: outbound_json not specified\n",
       "Error: 2 section(s) would be skipped by the apply\n"},
      {"invalid_subnets", 0,
       kLoaded + "  Sections: 1\n" + kFakeIpOn + kTail +
           "Warning: section video would be degraded: skipping invalid subnet '300.1.1.1/99'; "
           "skipping invalid subnet '10.1.1.1/40'\n",
       ""},
      {"catch_all_unparsable", 1,
       kLoaded + "  Sections: 2\n  FakeIP: disabled\n" + kTail +
           "Warning: section all would be skipped: failed to parse proxy URL: [redacted]... (proxy parse failed); "
           "terminal catch-all build failed; apply aborted and rollback to baseline\n"
           "Warning: section below would be skipped: section is below the first catch-all and unreachable for "
           "this apply\n",
       "Error: 2 section(s) would be skipped by the apply\n"},
      {"fakeip_off", 0, kLoaded + "  Sections: 2\n  FakeIP: disabled\n" + kTail, ""},
      {"fakeip_ipv6", 0, kLoaded + "  Sections: 1\n  FakeIP: enabled (198.18.0.0/15, 2001:2::/48)\n" + kTail, ""},
      {"missing", 1, "", "Error: Failed to load configuration\n"},
  };
  for (const expected_check &e : expected) {
    const check_output &o = results[e.name];
    EXPECT_EQ(o.status, e.status) << e.name << ": " << o.err;
    EXPECT_EQ(o.out, e.out) << e.name;
    EXPECT_EQ(o.err, e.err) << e.name;
  }

  // A link that does not parse is named by its scheme and server only.
  const check_output &secret_case = results["secret_in_bad_link"];
  EXPECT_EQ(secret_case.status, 1) << secret_case.err;
  EXPECT_NE(secret_case.out.find("Warning: section video would be skipped: failed to parse proxy URL: "
                                 "trojan://proxy.example"),
            std::string::npos)
      << secret_case.out;
  for (const auto &[name, o] : results) {
    EXPECT_EQ(o.out.find(secret), std::string::npos) << name << ": " << o.out;
    EXPECT_EQ(o.err.find(secret), std::string::npos) << name << ": " << o.err;
  }

  for (const char *name : {"plain_dns", "unreadable"}) {
    const check_output &o = results[name];
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_NE(o.err.find("Error: Failed to load configuration\n"), std::string::npos) << name << ": " << o.err;
  }
}

// A missing or emptied file, which the daemon refuses, fails the check too,
// and the system log names the file and the word that gives the defaults.
TEST(CheckCommand, NamesAMissingOrEmptyFileInTheLog) {
  auto results = run_check_script(R"(
    mkdir -p /etc/config /tmp/check
    rm -f /etc/config/kestrelix
    "$1" check 2>/dev/null
    : > /etc/config/kestrelix
    "$1" check 2>/dev/null
    for i in $(seq 100); do grep -q 'kestrelix is empty' "$KX_SYSLOG" && break; sleep 0.05; done
    grep -o '\[check\] Failed to load UCI package.*' "$KX_SYSLOG" > /tmp/check/refusals.log
  )");
  EXPECT_EQ(results["refusals"].log,
            "[check] Failed to load UCI package kestrelix: /etc/config/kestrelix is missing; run `kestrelix "
            "restore_to_default` for the defaults\n"
            "[check] Failed to load UCI package kestrelix: /etc/config/kestrelix is empty; run `kestrelix "
            "restore_to_default` for the defaults\n");
}

// The check of a legal 10.8 MiB configuration (one section with 307,200
// subnets) on a router short of memory: the section that cannot be held is
// skipped, as the apply would skip it, and the check reports it instead of
// ending. The child gets the memory a small router leaves it
// ($KX_TEST_HEAP_LIMIT_MB, a debug build's cap on the heap in use); under
// the sanitizer no single block may pass 11 MiB either, so any buffer that
// grows past the file's size without asking the allocator first ends the
// run with an abort that fails the test.
TEST(CheckCommand, AConfigurationLargerThanTheMemorySkipsItsSectionInsteadOfEnding) {
#ifdef NDEBUG
  GTEST_SKIP() << "the heap cap is a debug build's";
#endif
  const std::string script = R"(
    mkdir -p /etc/config /tmp/check
    {
      printf "config section 'small'\n\toption connection_type 'vpn'\n\toption interface 'wg0'\n"
      printf "\tlist user_domains 'video.example'\n"
      printf "config section 'big'\n\toption connection_type 'vpn'\n\toption interface 'wg1'\n"
      awk 'BEGIN { for (i = 0; i < 307200; i++)
        printf "\tlist user_subnets '\''10.%d.%d.%d/32'\''\n", int(i / 65536) + 10, int(i / 256) % 256, i % 256 }'
    } > /etc/config/kestrelix
    wc -c < /etc/config/kestrelix > /tmp/check/size.out
    limits="ASAN_OPTIONS=${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=11"
    check() {
      name=$1
      shift
      env "$@" "$KX" check > /tmp/check/$name.out 2> /tmp/check/$name.err
      echo $? > /tmp/check/$name.rc
    }
    KX=$1
    check whole
    check short "$limits" KX_TEST_HEAP_LIMIT_MB=16
    check none "$limits" KX_TEST_HEAP_LIMIT_MB=8
    # The lines the runs sent to the system log, once they are written.
    for i in $(seq 100); do grep -q 'Memory allocation failed' "$KX_SYSLOG" && break; sleep 0.05; done
    grep -E 'allocate|skipped due|Memory allocation' "$KX_SYSLOG" > /tmp/check/runs.log
  )";
  auto results = run_check_script(script);
  const size_t size = std::stoul(results["size"].out);
  EXPECT_GT(size, 10u * 1024 * 1024 + 800 * 1024);
  EXPECT_LT(size, 11u * 1024 * 1024);

  // With the memory there, both sections load.
  const check_output &whole = results["whole"];
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("Configuration valid\n  Sections: 2\n"), std::string::npos) << whole.out;

  // Short of it, the section whose subnets cannot be held is skipped, the
  // other one stays, and the check says so.
  const check_output &short_of_memory = results["short"];
  EXPECT_EQ(short_of_memory.status, 1) << short_of_memory.err;
  EXPECT_NE(short_of_memory.out.find("Configuration valid\n  Sections: 1\n"), std::string::npos) << short_of_memory.out;
  EXPECT_NE(short_of_memory.out.find("Warning: skipped invalid sections: 1\n  - big\n"), std::string::npos)
      << short_of_memory.out;
  EXPECT_EQ(short_of_memory.err, "Error: 1 section(s) would be skipped by the apply\n");
  const std::string &log = results["runs"].log;
  EXPECT_NE(log.find("Failed to allocate user_subnets array"), std::string::npos) << log;
  EXPECT_NE(log.find("Section big skipped due to UCI parse/validation failure"), std::string::npos) << log;

  // Without room for the file itself, the configuration cannot be loaded.
  const check_output &none = results["none"];
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(none.err, "Error: Failed to load configuration\n");
  EXPECT_NE(log.find("Memory allocation failed"), std::string::npos) << log;
}

}  // namespace
