// The subscription result record: its error text, its reset steps and the
// names of its proxies.
#include "proxy/subscription_result.h"

#include <cstdarg>
#include <cstdio>

void subscription_result_set_error(SubscriptionResult *result, const char *format, ...) {
  if (!result) return;
  char buffer[SUBSCRIPTION_TEXT_MAX];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  result->error = buffer;
}

void subscription_result_free(SubscriptionResult *result) {
  if (result) *result = SubscriptionResult{};
}

void subscription_result_clear_proxies(SubscriptionResult *result) {
  if (!result) return;
  result->proxies.clear();
  result->names.clear();
}

void subscription_result_reset(SubscriptionResult *result) {
  if (!result) return;
  subscription_result_clear_proxies(result);
  result->entries = result->failed = 0;
  result->filter_seen = result->filter_allowed = result->filter_excluded = 0;
  result->filter_include_mismatch = result->filter_explicit_exclude = 0;
  result->all_excluded = false;
}

void subscription_result_check_all_excluded(SubscriptionResult *result) {
  if (!result) return;
  if (result->count() == 0 && result->filter_seen != 0 && result->filter_seen == result->filter_excluded) {
    result->all_excluded = true;
    subscription_result_set_error(result, "All parsed proxies were excluded by subscription filters");
  } else {
    result->all_excluded = false;
  }
}

const char *subscription_result_proxy_name(const SubscriptionResult *result, size_t index) {
  if (!result || index >= result->count()) return nullptr;
  const ProxyConfig *proxy = result->proxies[index].get();
  if (proxy && !proxy->name.empty()) return proxy->name.c_str();
  if (index < result->names.size() && !result->names[index].empty()) return result->names[index].c_str();
  return nullptr;
}

