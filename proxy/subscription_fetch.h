// The fetch of one subscription: the local bridge program for app links or an
// HTTP transfer, the provider's status and headers, post-processing of the
// body (gzip, NUL bytes, relay pages), and the fall-back to a cached body.
#pragma once

#include <cstddef>
#include <string>

#include "proxy/subscription_metadata.h"

struct SubscriptionOptions;

constexpr size_t SUBSCRIPTION_BODY_MAX = 16777216;  // 16 MiB

struct SubscriptionFetchOutput {
  std::string body;
  std::string normalised_url;
  std::string profile_title;
  SubscriptionUserinfo userinfo;
  bool from_cache = false;
  bool from_external_cache = false;
  bool network_failure = false;
  std::string notice;  // at most 255 characters
  std::string error;   // at most 255 characters
};

// 0 with the body; 2, 4, 7, 610, 611, 710, 711, 712 or 713 with an error
// text. transfer_url (non-empty) is fetched in place of the URL; the cache
// and the request text stay those of the URL. An HTTP transfer the
// environment seam has a canned answer for (core/env_canned_transfer.h) takes
// its body in place of a response, without reaching the network.
int subscription_fetch(const char *url, const char *transfer_url, const SubscriptionOptions *options,
                       SubscriptionFetchOutput *out);

// "true", "yes", "on" in any case, or exactly "1".
bool subscription_header_true(const char *value);
