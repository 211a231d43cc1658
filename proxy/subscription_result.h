// The record one subscription fetch and parse fills, the fetch-and-parse
// entries, and the provider metadata that travels with a subscription (the
// profile title and the traffic and expiry figures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/proxy_config.h"

struct SubscriptionOptions;

struct SubscriptionUserinfo {
  bool has_upload = false;
  uint64_t upload_bytes = 0;
  bool has_download = false;
  uint64_t download_bytes = 0;
  bool has_total = false;
  uint64_t total_bytes = 0;
  bool has_expire = false;
  uint64_t expire_at = 0;
};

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

int subscription_fetch_and_parse(const char *url, SubscriptionResult *result, const SubscriptionOptions *options);
int subscription_fetch_and_parse_via(const char *url, const char *transfer_url, SubscriptionResult *result,
                                     const SubscriptionOptions *options);
int subscription_parse_text(const char *text, SubscriptionResult *result, const SubscriptionOptions *options);

void subscription_result_free(SubscriptionResult *result);
void subscription_result_clear_proxies(SubscriptionResult *result);
void subscription_result_reset(SubscriptionResult *result);
void subscription_result_check_all_excluded(SubscriptionResult *result);
// The proxy's own name, else its generated name, else NULL.
const char *subscription_result_proxy_name(const SubscriptionResult *result, size_t index);
void subscription_result_set_error(SubscriptionResult *result, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// "base64:..." decoded (both alphabets), any other text copied.
std::string subscription_decode_title(const char *text);
// 1 when at least one of upload, download, total, expire was read.
int subscription_parse_userinfo(const char *text, SubscriptionUserinfo *out);
