// Feeds arbitrary bytes to the subscription body parser, with and without a
// structural filter: as they stand, Base64-encoded (so every format it
// detects is also reached through the decoded body: Clash YAML, xray JSON,
// SIP008, link lists), and, for a short input, read as the shape of a
// 32 KiB body (fuzz/shape_page.h). Each parse's work stays within the
// readers' bounds (fuzz/proxy_work_bounds.h): the subscription parser's and
// those of the formats and links it hands the body to. A nested Base64 line
// is only decoded past 512 KiB, beyond what a fuzz input reaches.
#include "fuzz/fuzz_target.h"
#include "fuzz/proxy_work_bounds.h"
#include "fuzz/shape_page.h"
#include "core/base64.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t kShapeBody = size_t(32) << 10;

void check(const std::string &body, size_t flags) {
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = 20;
  SubscriptionFilter filter;
  filter.exclude_transports = "grpc";
  if (flags & 1) options.filter = &filter;
  if (flags & 2) options.lenient = false;
  SubscriptionResult result;
  const proxy_work_meters meters;
  subscription_parse_text(body.c_str(), &result, &options);
  meters.check(body.size());
  for (size_t i = 0; i < result.count(); i++) (void)subscription_result_proxy_name(&result, i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  check(input, size);
  check(base64_encode(input), size);
  std::string body;
  if (fuzz_shape_page(data, size, kShapeBody, &body)) check(body, size);
  return 0;
}
