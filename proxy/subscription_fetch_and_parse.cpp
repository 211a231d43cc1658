// The fetch-and-parse entries: one subscription fetched (directly, through
// another transfer URL or through the translation relay), its metadata lines
// read, its body parsed and, when it came from the network, cached.
#include "proxy/subscription_fetch_and_parse.h"

#include <curl/curl.h>

#include <string>

#include "core/logger.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_metadata.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";

}  // namespace

int subscription_fetch_and_parse(const char *url, SubscriptionResult *result, const SubscriptionOptions *options) {
  return subscription_fetch_and_parse_via(url, nullptr, result, options);
}

int subscription_fetch_and_parse_via(const char *url, const char *transfer_url, SubscriptionResult *result,
                                     const SubscriptionOptions *options) {
  if (!url || !result) return 2;
  SubscriptionOptions defaults;
  if (!options) options = &defaults;
  const char *label = subscription_label(options->log_label);
  const char *sep = subscription_label_sep(options->log_label);
  process_memory_stats_t before{};
  bool have_before = process_memory_snapshot(&before) == 0;
  *result = SubscriptionResult{};
  SubscriptionFetchOutput fetched;
  int rc = subscription_fetch(url, transfer_url, options, &fetched);
  result->network_failure = fetched.network_failure;
  if (rc != 0) {
    result->error = fetched.error;
    return rc;
  }
  std::string title = fetched.profile_title;
  SubscriptionUserinfo info = fetched.userinfo;
  size_t start = subscription_read_body_metadata(fetched.body, !title.empty(), &title, &info, label, sep);
  result->source_url = fetched.normalised_url;
  result->profile_title = title;
  result->from_external_cache = fetched.from_external_cache;
  result->userinfo = info;
  result->from_cache = fetched.from_cache;
  result->notice = fetched.notice;
  rc = subscription_parse_body(fetched.body.c_str() + start, result, options);
  if (rc == 0 && !fetched.from_cache) {
    std::string key = subscription_cache_key_text(fetched.normalised_url.c_str(), options, options->log_label);
    if (!key.empty()) subscription_cache_write(key.c_str(), fetched.body, options->log_label);
  }
  fetched.body.clear();
  fetched.body.shrink_to_fit();
  process_memory_stats_t after{};
  if (have_before && process_memory_snapshot(&after) == 0) {
    std::string what = *label ? std::string(label) + " subscription fetch+parse" : "subscription fetch+parse";
    log_memory_delta(kModule, what.c_str(), before, after);
  }
  return rc;
}

int subscription_fetch_and_parse_via_relay(const char *url, SubscriptionResult *result,
                                           const SubscriptionOptions *options) {
  if (!url || !result) return 2;
  std::string normalised;
  char message[256];
  int rc = subscription_resolve_ssconf(url, &normalised, message, sizeof message);
  bool on_relay = rc == 0 && subscription_url_is_relay_host(normalised.c_str());
  char *escaped = rc == 0 && !on_relay ? curl_easy_escape(nullptr, normalised.c_str(), int(normalised.size())) : nullptr;
  if (!escaped) {
    *result = SubscriptionResult{};
    subscription_result_set_error(result, "%s",
                                  on_relay ? "Subscription URL already uses Yandex Translate"
                                           : "Failed to prepare Yandex Translate subscription URL");
    return 2;
  }
  std::string relay = std::string("https://") + SUBSCRIPTION_RELAY_HOST + "/translate?url=" + escaped + "&lang=de-de";
  curl_free(escaped);
  return subscription_fetch_and_parse_via(url, relay.c_str(), result, options);
}
