// The record one subscription fetch and parse fills.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proxy/proxy_config.h"
#include "proxy/subscription_metadata.h"

constexpr size_t SUBSCRIPTION_TEXT_MAX = 256;

struct SubscriptionResult {
  std::vector<ProxyConfigPtr> proxies;
  // Generated display names ("proxy_<n>") by position; empty until the first
  // unnamed proxy needs one.
  std::vector<std::string> names;
  size_t capacity = 0;
  size_t entries = 0;
  size_t failed = 0;
  std::string profile_title;
  std::string source_url;
  bool from_cache = false;
  bool from_external_cache = false;
  bool network_failure = false;
  size_t filter_seen = 0;
  size_t filter_allowed = 0;
  size_t filter_excluded = 0;
  size_t filter_include_mismatch = 0;
  size_t filter_explicit_exclude = 0;
  bool all_excluded = false;
  SubscriptionUserinfo userinfo;
  std::string notice;  // at most 255 characters
  std::string error;   // at most 255 characters

  size_t count() const { return proxies.size(); }
};

void subscription_result_free(SubscriptionResult *result);
void subscription_result_clear_proxies(SubscriptionResult *result);
void subscription_result_reset(SubscriptionResult *result);
void subscription_result_check_all_excluded(SubscriptionResult *result);
// The proxy's own name, else its generated name, else NULL.
const char *subscription_result_proxy_name(const SubscriptionResult *result, size_t index);
void subscription_result_set_error(SubscriptionResult *result, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
