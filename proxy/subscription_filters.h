// Structural subscription filters: the include and exclude lists of
// protocols, transports and security that decide which proxies of a
// subscription a section keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ProxyConfig;
struct SubscriptionOptions;
struct SubscriptionResult;

// kind of subscription_filter_validate_list.
enum : int { SUBSCRIPTION_FILTER_PROTOCOL = 0, SUBSCRIPTION_FILTER_TRANSPORT = 1, SUBSCRIPTION_FILTER_SECURITY = 2 };

// One word list: its text as configured (borrowed; NULL = unset) and the
// vocabulary words it holds, split out once when the list is set. A filter
// decides every proxy of a subscription; reading its texts again for each
// would cost the lists' length per proxy.
class SubscriptionFilterList {
 public:
  // Implicit: a list is set from its text.
  SubscriptionFilterList(const char *text = nullptr);
  const char *text() const { return text_; }
  // One bit per word of every kind's vocabulary (a word of two kinds, such
  // as "http", sets the bit of each).
  uint32_t words() const { return words_; }

 private:
  const char *text_;
  uint32_t words_;
};

// The six word lists of a section.
struct SubscriptionFilter {
  SubscriptionFilterList include_protocols{};
  SubscriptionFilterList exclude_protocols{};
  SubscriptionFilterList include_transports{};
  SubscriptionFilterList exclude_transports{};
  SubscriptionFilterList include_security{};
  SubscriptionFilterList exclude_security{};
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
