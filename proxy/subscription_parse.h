// Subscription format detection and parsing: Clash YAML, xray JSON, SIP008,
// Base64 bodies and link lists into a SubscriptionResult, with placeholder
// entries dropped and the structural filter applied.
#pragma once

#include <cstddef>
#include <string>

#include "proxy/proxy_config.h"

struct SubscriptionOptions;
struct SubscriptionResult;

enum : unsigned { SUBSCRIPTION_APPEND_NAME = 1u, SUBSCRIPTION_APPEND_COUNT_DROPS = 2u };

struct SubscriptionPlaceholderStats {
  size_t count = 0;
  size_t notices = 0;
  std::string names;  // joined by " | ", at most 255 characters
};

int subscription_parse_body(const char *text, SubscriptionResult *result, const SubscriptionOptions *options);
// The same into a result cleared first.
int subscription_parse_text(const char *text, SubscriptionResult *result, const SubscriptionOptions *options);
// 0 with a copy (decoded when it looked like Base64 and decoding is on), 4,
// 611 when the decoder gave nothing, 2 for NULL.
int subscription_decode_base64_body(const char *text, std::string *out, const SubscriptionOptions *options,
                                    bool *decoded);
int subscription_looks_base64(const char *text, size_t length);
// Takes the proxy; 1 added, 0 dropped.
int subscription_result_append(SubscriptionResult *result, ProxyConfigPtr proxy, size_t capacity, unsigned flags,
                               SubscriptionPlaceholderStats *stats);
