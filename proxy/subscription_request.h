// One subscription request: its options, the device headers sent with it,
// the normalised URL (ssconf:// resolved), the request text that also keys
// its cache file, and the masked form of a URL for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SubscriptionFilter;

// The input of one fetch and parse; every text is borrowed from the caller.
struct SubscriptionOptions {
  bool lenient = true;
  bool decode_base64 = true;
  int32_t timeout_ms = 30000;
  const char *user_agent = "Happ";
  const char *proxy_url = nullptr;
  const char *hwid = nullptr;
  const char *device_model = nullptr;
  const char *device_os = nullptr;
  const char *os_version = nullptr;
  const char *app_version = nullptr;
  int32_t max_proxies = 0;
  bool cache_fallback = true;
  bool allow_network = true;
  const char *external_cache_path = nullptr;
  bool skip_cache = false;
  const char *log_label = nullptr;
  const SubscriptionFilter *filter = nullptr;
};

// The six header values a configuration gives (each borrowed, may be empty).
struct SubscriptionHeaderValues {
  const char *user_agent = nullptr;
  const char *hwid = nullptr;
  const char *device_model = nullptr;
  const char *device_os = nullptr;
  const char *os_version = nullptr;
  const char *app_version = nullptr;
};

// The effective header values of one request, built on the stack: each
// pointer is borrowed from the options or from the record's own storage.
struct SubscriptionDeviceHeaders {
  const char *hwid = nullptr;
  const char *device_model = nullptr;
  const char *device_os = nullptr;
  const char *os_version = nullptr;
  const char *app_version = nullptr;
  const char *user_agent = nullptr;
  char device_id[33] = {};
  char board_model[128] = {};
  char default_os[64] = {};
  char release[64] = {};
  char composed_user_agent[256] = {};
};

void subscription_options_init(SubscriptionOptions *options);
// Copies every non-empty value into the options; empty ones leave them.
void subscription_options_apply_headers(SubscriptionOptions *options, const SubscriptionHeaderValues &values);
void subscription_build_device_headers(const SubscriptionOptions *options, const char *log_label,
                                       SubscriptionDeviceHeaders *out);

// 0 with the normalised URL; 2 (scheme not allowed, empty ssconf payload)
// or 4 with a message.
int subscription_resolve_ssconf(const char *url, std::string *out_url, char *message, size_t message_size);
// The request text of an already normalised URL: the URL line, then one line
// per header that is sent. Empty for an empty URL.
std::string subscription_cache_key_text(const char *url, const SubscriptionOptions *options, const char *log_label);
// Display form of a URL: scheme and host only; per-thread buffer, two in turn.
const char *subscription_url_mask(const char *url);
int subscription_is_app_link(const char *url);
int subscription_source_scheme_supported(const char *url);

// "<label>: " or "" for log prefixes (label NULL or empty: none).
const char *subscription_label_sep(const char *label);
inline const char *subscription_label(const char *label) { return label && *label ? label : ""; }
