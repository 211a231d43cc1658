// Feeds arbitrary bytes to the subscription body parser (every format it
// detects: Clash YAML, xray JSON, SIP008, Base64 bodies and lines, link
// lists), with and without a structural filter.
#include "fuzz/fuzz_target.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = 20;
  SubscriptionFilter filter;
  filter.exclude_transports = "grpc";
  if (size & 1) options.filter = &filter;
  if (size & 2) options.lenient = false;
  SubscriptionResult result;
  subscription_parse_text(input.c_str(), &result, &options);
  for (size_t i = 0; i < result.count(); i++) (void)subscription_result_proxy_name(&result, i);
  return 0;
}
