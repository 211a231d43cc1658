// Structural subscription filters: the include and exclude lists of
// protocols, transports and security that decide which proxies of a
// subscription a section keeps.
#pragma once

#include <cstddef>
#include <string>

struct ProxyConfig;
struct SubscriptionOptions;
struct SubscriptionResult;

// kind of subscription_filter_validate_list.
enum : int { SUBSCRIPTION_FILTER_PROTOCOL = 0, SUBSCRIPTION_FILTER_TRANSPORT = 1, SUBSCRIPTION_FILTER_SECURITY = 2 };

// The six word lists of a section (borrowed texts; NULL = unset).
struct SubscriptionFilter {
  const char *include_protocols = nullptr;
  const char *exclude_protocols = nullptr;
  const char *include_transports = nullptr;
  const char *exclude_transports = nullptr;
  const char *include_security = nullptr;
  const char *exclude_security = nullptr;
};

struct SubscriptionFilterDecision {
  bool allowed = true;
  bool include_mismatch = false;
  bool explicit_exclude = false;
  std::string protocol;
  std::string transport;
  std::string security;
  std::string reason;  // at most 191 characters
};

struct SubscriptionFilterStats {
  size_t seen = 0;
  size_t allowed = 0;
  size_t excluded = 0;
  size_t include_mismatch = 0;
  size_t explicit_exclude = 0;
};

// Context of the per-proxy callback of the parsers and importers.
struct SubscriptionFilterContext {
  const SubscriptionOptions *options = nullptr;
  SubscriptionResult *result = nullptr;
};

int subscription_filter_is_active(const SubscriptionFilter *filter);
void subscription_filter_decide(const SubscriptionFilter *filter, const ProxyConfig *proxy,
                                SubscriptionFilterDecision *out);
// 1 keep, 0 drop (context: a SubscriptionFilterContext). Placeholders are
// kept and not counted: the parsers report them on their own.
int subscription_filter_check(ProxyConfig *proxy, void *context);
void subscription_filter_count(SubscriptionFilterStats *stats, const SubscriptionFilterDecision &decision);

// Warns about unknown values of a list ("include" or "exclude") and about
// values both included and excluded (exclude wins). Changes nothing.
void subscription_filter_validate_list(const char *list, const char *direction, int kind, const char *opposite,
                                       const char *section);
// /tmp/kestrelix/subscription_filters_<section>.json for an active filter;
// removed for an inactive one.
void subscription_filter_write_report(const char *section, const SubscriptionFilter *filter,
                                      const SubscriptionFilterStats &stats);
