// A fake maker API on loopback (the "maker" routes of the HTTP test peers),
// settings pointing the service API at it, a LAN link for the device
// identifier, and a direct download context with counters.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config_record.h"
#include "config/section_record.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "http_test_env.h"
#include "lists/community_index.h"
#include "log_capture.h"

namespace maker_api {

inline config_list array_of(std::initializer_list<std::string> items) { return config_list(items.begin(), items.end()); }

inline bool has_temporaries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n.find(".tmp") != std::string::npos) found = true;
  }
  if (d) closedir(d);
  return found;
}

class MakerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    // The device identifier is the LAN link's address.
    ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || "
                          "(ip link add br-lan type veth peer name kxpeer0 && "
                          "ip link set br-lan address 02:00:00:aa:bb:cc)"),
              0);
    http_global_init();
    fs_remove_tree("/tmp/kestrelix/cache");
    fs_remove_tree("/tmp/kestrelix/rulesets");
    fs_remove_tree("/tmp/kestrelix/geoip");
    unlink("/tmp/kestrelix/community_lists_cache.json");
    unlink("/tmp/kestrelix/community_resources_cache.json");
    mkdir_p("/tmp/kestrelix/rulesets", 0755);
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, nullptr);
    ASSERT_TRUE(http_test::write_settings({{"api", "v2"}, {"api_base", base + "/maker"}}));
    ruleset_clear_community_index();
    ctx.attempt = &direct;
    ctx.network_allowed = true;
    ctx.counters = &counters;
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override { log_capture_stop(); }

  // Sections s1 and s2 naming the given community lists.
  config_record_ptr two_sections(std::initializer_list<std::string> lists) {
    config_record_ptr config(new config_record());
    for (const char *name : {"s1", "s2"}) {
      section_record_ptr section(new section_record());
      section->uci_name = name;
      section->community_lists = array_of(lists);
      config->sections.push_back(std::move(section));
    }
    return config;
  }

  http_test::peer server;
  std::string base;
  http_fetch_ctx_t direct;
  lists_source_counters counters;
  lists_download_context ctx;
};

}  // namespace maker_api
