// The benchmark's low-memory mode: the main engine is stopped around the job
// and restored after it, and a failure on either side is the job's error.
#include "dns/dns_benchmark_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dns/dns_applied_runtime.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_recovery_hooks.h"

namespace {

struct engine_state {
  bool running = true;
  bool stop_works = true;
  bool start_works = true;
  int starts = 0;
};
engine_state g_engine;

TEST(DnsBenchmarkRuntime, LowMemoryStopsAndRestoresTheMainEngine) {
  dns_catalog_root root;
  std::filesystem::create_directories(root.path("tmp/kestrelix/sing-box.d"));
  root.write("tmp/kestrelix/sing-box.d/10-dns.json",
             R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":"127.0.0.9"}]}})");
  dns_recovery_hooks hooks;
  hooks.engine_running = [] { return g_engine.running ? 1 : 0; };
  hooks.stop_engine = [] {
    if (g_engine.stop_works) g_engine.running = false;
    return g_engine.stop_works ? 0 : -1;
  };
  hooks.start_engine = [](const config_record *, int) {
    ++g_engine.starts;
    g_engine.running = g_engine.start_works;
    return g_engine.start_works ? 0 : -1;
  };
  dns_recovery_install_hooks(hooks);
  struct row {
    const char *name;
    bool low_memory, running, stop_works, start_works, shutting_down;
    int result;
    const char *error;
    bool job_ran, running_after;
    int starts;
  } rows[] = {
      {"normal mode leaves the engine alone", false, true, true, true, false, 0, "", true, true, 0},
      {"stopped and restored", true, true, true, true, false, 0, "", true, true, 1},
      {"nothing to stop", true, false, true, true, false, 0, "", true, false, 0},
      {"the engine does not stop", true, true, false, true, false, -1, "runtime_stop_failed", false, true, 0},
      {"the engine does not come back", true, true, true, false, false, -1, "runtime_restore_failed", true, false, 1},
      {"no restore while shutting down", true, true, true, true, true, 0, "", true, false, 0},
  };
  for (const row &r : rows) {
    g_engine = {r.running, r.stop_works, r.start_works, 0};
    std::atomic<bool> shutting_down{r.shutting_down};
    dns_benchmark_error error;
    bool job_ran = false;
    bool running_during_job = true;
    const int result = dns_benchmark_with_runtime(r.low_memory, &shutting_down, &error, [&] {
      job_ran = true;
      running_during_job = g_engine.running;
      return 0;
    });
    EXPECT_EQ(result, r.result) << r.name;
    EXPECT_EQ(error.code, r.error) << r.name;
    EXPECT_EQ(job_ran, r.job_ran) << r.name;
    if (r.low_memory && job_ran) {
      EXPECT_FALSE(running_during_job) << r.name;
    }
    EXPECT_EQ(g_engine.running, r.running_after) << r.name;
    EXPECT_EQ(g_engine.starts, r.starts) << r.name;
  }
  EXPECT_TRUE(logged("Low-memory DNS benchmark: main sing-box runtime restored"));
  EXPECT_TRUE(logged("DNS benchmark failed to restore the main sing-box runtime"));
  dns_recovery_install_hooks({});
  dns_recovery_cache_applied_runtime(nullptr);
}

}  // namespace
