// The fetch-and-parse entries: one subscription fetched and parsed into a
// SubscriptionResult, its body cached after a network fetch.
#pragma once

#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

int subscription_fetch_and_parse(const char *url, SubscriptionResult *result, const SubscriptionOptions *options);
int subscription_fetch_and_parse_via(const char *url, const char *transfer_url, SubscriptionResult *result,
                                     const SubscriptionOptions *options);
// Fetch and parse through the relay page of the URL; the cache and the
// request text stay those of the URL. 2 when no relay URL can be built.
int subscription_fetch_and_parse_via_relay(const char *url, SubscriptionResult *result,
                                           const SubscriptionOptions *options);
