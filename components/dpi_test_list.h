// The DPI test list as the service publishes it: the reader of its body, the
// fetch callback that downloads it through the HTTP fallback chain, and the
// process-wide copy of the list a check loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/service_api.h"
#include "core/http_client.h"
#include "core/http_fallback.h"

constexpr size_t DPI_TEST_ID_MAX = 63;
constexpr size_t DPI_TEST_PROVIDER_MAX = 127;
constexpr size_t DPI_TEST_URL_MAX = 511;
constexpr int DPI_TEST_TIMES_MIN = 1;
constexpr int DPI_TEST_TIMES_MAX = 10;
constexpr int DPI_TESTS_MAX = 100;
constexpr int DPI_TESTS_REQUEST_TIMEOUT_S = 10;
constexpr const char *DPI_TESTS_FETCH_LABEL = "dpi test list";

struct dpi_test {
  std::string id;
  std::string provider;
  std::string url;
  int times = 1;
};

// Reads the service's test list (object literals in script notation: each
// "{...}" one entry with id:, provider:, times: and url:). At most 100 tests;
// entries that miss a field, and entries whose target is restricted, are
// skipped.
std::vector<dpi_test> dpi_parse_test_list(std::string_view body);

// One request for the list: the router's identity (device identifier and
// request signature, both needed) and the response that receives the body.
struct dpi_tests_request {
  service_api_identity identity;
  http_response_t *response = nullptr;
};

// One attempt on the route the context chooses:
// "<base>/dpiurl?mac=..&gen=..", a 10 s GET. 0 with an HTTP 2xx answer that
// has a body; -1 otherwise, with the result's status, failed and
// network-failure flags set. A name that did not resolve is reported to DNS
// recovery.
long dpi_checker_fetch_tests_cb(const http_fetch_ctx_t *ctx, const dpi_tests_request *request,
                                http_fetch_result_t *result);

// The list a check loaded from the service, shared by every holder: a check
// keeps its own reference while it probes, so releasing the process-wide one
// (or another check publishing its list) never pulls entries from under it.
using dpi_test_list_ptr = std::shared_ptr<const std::vector<dpi_test>>;
// Publishes a freshly loaded list as the process-wide one and returns it.
dpi_test_list_ptr dpi_checker_set_tests(std::vector<dpi_test> tests);
// The loaded list; null when none is loaded.
dpi_test_list_ptr dpi_checker_loaded_tests();
// Releases the loaded list; nothing to do when none is loaded.
void dpi_checker_free_tests();
