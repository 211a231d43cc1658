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

// 0, 2 for NULL, 4 when memory the body needs was refused (a Clash, xray or
// SIP008 document or a record of one that cannot be held, the decoded Base64
// text of the body or of a nested line), 600, 611; the error text in the
// result.
int subscription_parse_body(const char *text, SubscriptionResult *result, const SubscriptionOptions *options);
// The same into a result cleared first.
int subscription_parse_text(const char *text, SubscriptionResult *result, const SubscriptionOptions *options);
// 0 with a copy (decoded when it looked like Base64 and decoding is on), 4
// when the memory for the copy or the decoded text was refused (logged), 611
// when the decoder gave nothing, 2 for NULL. `decoded` (optional) tells
// whether the body was taken as Base64, also when its decoding failed.
int subscription_decode_base64_body(const char *text, std::string *out, const SubscriptionOptions *options,
                                    bool *decoded);
// The error text of a failed subscription_decode_base64_body: what the
// refused memory was for (rc 4), or the decoder's failure.
const char *subscription_decode_error_text(int rc, bool decoded);
int subscription_looks_base64(const char *text, size_t length);
// Takes the proxy; 1 added, 0 dropped.
int subscription_result_append(SubscriptionResult *result, ProxyConfigPtr proxy, size_t capacity, unsigned flags,
                               SubscriptionPlaceholderStats *stats);
