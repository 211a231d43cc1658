// The command `check` of the real binary against /etc/config/kestrelix of a
// private sandbox: one sandbox runs every case in turn, so the test stays
// quick.
#include "cli/check_config.h"

#include <gtest/gtest.h>

#include <map>

#include "run_binary.h"

namespace {

struct check_case {
  std::string name;
  std::string package;
  std::string flag;
};

struct check_output {
  int status = -1;
  std::string out, err;
};

// Runs `kestrelix check` once per case; the outputs come back keyed by name.
std::map<std::string, check_output> run_checks(const std::vector<check_case> &cases) {
  std::string script = "mkdir -p /etc/config /tmp/check\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // Every package ends with a line end (or is empty), as a here-document needs.
    script += "cat > /etc/config/kestrelix <<'KX_PACKAGE_END'\n" + cases[i].package + "KX_PACKAGE_END\n";
    script += "\"$1\" check " + cases[i].flag + " > /tmp/check/" + n + ".out 2> /tmp/check/" + n +
              ".err; echo $? > /tmp/check/" + n + ".rc\n";
  }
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
    check_output &o = results[cases[std::stoul(file.substr(0, dot))].name];
    std::string kind = file.substr(dot + 1);
    if (kind == "out") o.out = body;
    if (kind == "err") o.err = body;
    if (kind == "rc") o.status = std::stoi(body);
  }
  return results;
}

TEST(CheckCommand, ReportsTheConfigurationOrRefusesIt) {
  const std::string long_name(33, 'x');
  auto results = run_checks({
      {"full",
       "config engine 'engine'\n\toption clash_api_enabled '1'\n\toption clash_api_port '9999'\n"
       "config section 'video'\n\tlist user_domains 'video.example'\n"
       "config section 'office'\n\toption connection_type 'vpn'\n"
       "config section '" + long_name + "'\n"
       "config section 'kids'\n\toption connection_type 'block'\n\toption disable_fakeip '1'\n",
       "-v"},
      {"empty", "", ""},
      {"plain_dns", "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server 'dns.example'\n", ""},
      {"unreadable", "config section 'a-b'\n", ""},
  });

  const check_output &full = results["full"];
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out,
            "Checking Kestrelix configuration...\n"
            "Configuration valid\n"
            "  Sections: 2\n"
            "  FakeIP: enabled (198.18.0.0/15)\n"
            "  Clash API: enabled (port 9999)\n"
            "  TPROXY port: 2154\n"
            "Warning: skipped invalid sections: 2\n"
            "  - office\n"
            "  - " + long_name + "\n");

  const check_output &empty = results["empty"];
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "Configuration valid\n"
            "  Sections: 0\n"
            "  FakeIP: enabled (198.18.0.0/15)\n"
            "  Clash API: disabled (port 9090)\n"
            "  TPROXY port: 2154\n");

  for (const char *name : {"plain_dns", "unreadable"}) {
    const check_output &o = results[name];
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_NE(o.err.find("Error: Failed to load configuration\n"), std::string::npos) << name << ": " << o.err;
  }
}

}  // namespace
