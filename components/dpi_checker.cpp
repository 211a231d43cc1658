// DPI checker (see dpi_checker.h). Log module "dpi_checker".
//
// The probes run on threads of this process, not in forked children: the
// daemon is multi-threaded and libcurl is not safe to use in a child forked
// from it. Each probe is bounded by its own transfer time-out, so a batch
// ends once its slowest probe does.
#include "components/dpi_checker.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "components/service_api.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"

namespace {

constexpr const char *kModule = "dpi_checker";

// The built-in test list as constant rows; dpi_builtin_tests() makes the
// tests of them on first use.
struct builtin_test {
  const char *id;
  const char *provider;
  const char *url;
  int times;
};

constexpr builtin_test kBuiltin[] = {
    {"US.CF-01", "Cloudflare", "https://cdnjs.cloudflare.com/ajax/libs/jquery/3.7.1/jquery.min.js", 1},
    {"US.CF-02", "Cloudflare", "https://cdnjs.cloudflare.com/ajax/libs/twitter-bootstrap/5.3.2/css/bootstrap.min.css", 1},
    {"US.CF-03", "Cloudflare", "https://speed.cloudflare.com/__down?bytes=1048576", 1},
    {"US.DO-01", "DigitalOcean", "https://speedtest-nyc1.digitalocean.com/1mb.test", 2},
    {"DE.HE-01", "Hetzner", "https://www.hetzner.com/favicon.ico", 1},
    {"FI.HE-01", "Hetzner", "https://docs.hetzner.com/favicon.ico", 1},
    {"FI.HE-02", "Hetzner", "https://accounts.hetzner.com/favicon.ico", 1},
    {"FI.HE-03", "Hetzner", "https://console.hetzner.cloud/favicon.ico", 1},
    {"FI.HE-04", "Hetzner", "https://status.hetzner.com/favicon.ico", 1},
    {"FR.OVH-01", "OVH", "https://www.ovhcloud.com/favicon.ico", 1},
    {"FR.OVH-02", "OVH", "https://proof.ovh.net/files/1Mb.dat", 1},
    {"SE.OR-01", "Oracle", "https://www.oracle.com/asset/web/favicons/favicon-32.png", 1},
    {"DE.AWS-01", "AWS", "https://aws.amazon.com/favicon.ico", 1},
    {"US.AWS-01", "AWS", "https://d1.awsstatic.com/favicon.ico", 1},
    {"US.GC-01", "Google Cloud", "https://www.gstatic.com/images/branding/product/1x/googleg_32dp.png", 1},
    {"US.FST-01", "Fastly", "https://cdn.jsdelivr.net/npm/jquery@3.7.1/dist/jquery.min.js", 1},
    {"US.FST-02", "Fastly", "https://www.fastly.com/favicon.ico", 1},
    {"PL.AKM-01", "Akamai", "https://www.akamai.com/favicon.ico", 1},
    {"PL.AKM-02", "Akamai", "https://www.akamai.com/site/favicon/favicon-32x32.png", 1},
    {"US.CDN77-01", "CDN77", "https://www.cdn77.com/favicon.ico", 1},
};

// The service's list, published as the process-wide one; null when the
// built-in list is to be used.
dpi_test_list_ptr load_tests() {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loading test list from API");
  http_response_t response;
  dpi_tests_request request;
  request.response = &response;
  if (service_api_identity_get(&request.identity) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No device identity, using built-in test list");
    return nullptr;
  }
  const auto fetch = [&request](const http_fetch_ctx_t &ctx, http_fetch_result_t &result) {
    return dpi_checker_fetch_tests_cb(&ctx, &request, &result);
  };
  http_fetch_result_t result;
  const int status = http_fallback_run(DPI_TESTS_FETCH_LABEL, false, nullptr, nullptr, fetch, &result);
  if (status != 0 || response.body.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "API unavailable, using built-in test list (status: %d, size: %zu)", status,
               response.body.size());
    return nullptr;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %zu bytes from API", response.body.size());
  std::vector<dpi_test> tests = dpi_parse_test_list(response.body);
  if (tests.empty()) return nullptr;
  return dpi_checker_set_tests(std::move(tests));
}

void run_batch(const std::vector<dpi_task> &tasks, size_t first, size_t count, int timeout_s,
               std::vector<dpi_probe_result> &results) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Starting batch: %d tasks", int(count));
  std::vector<joinable_thread> probes;
  probes.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    dpi_probe_result &r = results[i];
    snprintf(r.label, sizeof r.label, "%s", tasks[i].label.c_str());
    snprintf(r.provider, sizeof r.provider, "%s", tasks[i].test->provider.c_str());
    joinable_thread &probe = probes.emplace_back();
    if (probe.start([&r, url = tasks[i].test->url, timeout_s]() {
          dpi_checker_probe_url(url.c_str(), timeout_s, &r);
        }) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Probe thread creation failed");
      r.result = DPI_PROBE_INCONCLUSIVE;
      snprintf(r.status, sizeof r.status, "FAILED");
    }
  }
  for (joinable_thread &t : probes) t.join();
  for (size_t i = first; i < first + count; ++i) {
    const dpi_probe_result &r = results[i];
    logger_log(LOG_LEVEL_INFO, kModule, "%3d%% %-12s %s (%.1f ms)", int((i + 1) * 100 / tasks.size()), r.label,
               r.status, r.elapsed_ms);
  }
}

}  // namespace

const std::vector<dpi_test> &dpi_builtin_tests() {
  static const std::vector<dpi_test> tests = [] {
    std::vector<dpi_test> list;
    for (const builtin_test &t : kBuiltin) list.push_back({t.id, t.provider, t.url, t.times});
    return list;
  }();
  return tests;
}

std::vector<dpi_task> dpi_make_tasks(const std::vector<dpi_test> &tests) {
  std::vector<dpi_task> tasks;
  for (const dpi_test &t : tests) {
    for (int k = 0; k < t.times && tasks.size() < size_t(DPI_CHECK_TASKS_MAX); ++k) {
      const int number = int(tasks.size());
      tasks.push_back({&t, t.times == 1 ? t.id : t.id + "@" + std::to_string(number % t.times)});
    }
    if (tasks.size() >= size_t(DPI_CHECK_TASKS_MAX)) break;
  }
  return tasks;
}

int dpi_check_timeout_s() {
  std::string text;
  if (kx_uci_get("kestrelix", "engine", "dpi_check_timeout", text) != 0 || text.empty())
    return DPI_CHECK_TIMEOUT_DEFAULT_S;
  char *end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < DPI_CHECK_TIMEOUT_MIN_S || value > DPI_CHECK_TIMEOUT_MAX_S) {
    logger_log(LOG_LEVEL_WARN, kModule, "dpi_check_timeout=%d out of range [%d..%d], using default %d",
               *end == '\0' && value >= INT32_MIN && value <= INT32_MAX ? int(value) : 0, DPI_CHECK_TIMEOUT_MIN_S,
               DPI_CHECK_TIMEOUT_MAX_S, DPI_CHECK_TIMEOUT_DEFAULT_S);
    return DPI_CHECK_TIMEOUT_DEFAULT_S;
  }
  return int(value);
}

void dpi_checker_run(int *out_tasks, int *out_accessible) {
  const int timeout_s = dpi_check_timeout_s();
  logger_log(LOG_LEVEL_INFO, kModule, "Checking for DPI blocks (%d URLs, timeout %ds)", int(std::size(kBuiltin)),
             timeout_s);
  // This run's own reference: the process-wide list may be released or
  // replaced by another run while these probes still read it.
  const dpi_test_list_ptr loaded = load_tests();
  const std::vector<dpi_task> tasks = dpi_make_tasks(loaded ? *loaded : dpi_builtin_tests());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Total tasks: %d (parallel: %d)", int(tasks.size()), DPI_CHECK_PARALLEL);
  std::vector<dpi_probe_result> results(tasks.size());
  for (size_t first = 0; first < tasks.size(); first += DPI_CHECK_PARALLEL)
    run_batch(tasks, first, std::min(size_t(DPI_CHECK_PARALLEL), tasks.size() - first), timeout_s, results);
  int accessible = 0;
  for (const dpi_probe_result &r : results) accessible += r.result == DPI_PROBE_ACCESSIBLE ? 1 : 0;
  const int total = int(tasks.size());
  logger_log(LOG_LEVEL_INFO, kModule, "DPI check completed: %d/%d accessible (%d%%)", accessible, total,
             total > 0 ? accessible * 100 / total : 0);
  dpi_checker_free_tests();
  if (out_tasks) *out_tasks = total;
  if (out_accessible) *out_accessible = accessible;
}
