// The fetch of one subscription: bridge or HTTP transfer, response checks,
// post-processing and the cache fall-back.
#include "proxy/subscription_fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdarg>
#include <cstring>

#include "core/bootstrap_route.h"
#include "core/bounded_inflate.h"
#include "core/dns_servers.h"
#include "core/env_canned_transfer.h"
#include "core/error_codes.h"
#include "core/http_client.h"
#include "core/http_handle_setup.h"
#include "core/http_transport.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "platform/fallible_alloc.h"
#include "proxy/link_fields.h"
#include "proxy/subscription_bridge.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";
constexpr size_t kTextMax = 255;

struct captured_headers {
  char announce[2048] = {};
  char profile_title[256] = {};
  char userinfo[512] = {};
  char hwid_limit[16] = {};
  char hwid_not_supported[16] = {};
  char hwid_max_devices[16] = {};
};

void set_text(std::string *field, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_text(std::string *field, const char *format, ...) {
  char buffer[kTextMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  *field = buffer;
}

size_t header_cb(char *data, size_t size, size_t count, void *userp) {
  auto *h = static_cast<captured_headers *>(userp);
  size_t length = size * count;
  std::string_view line(data, length);
  struct slot {
    const char *name;
    char *field;
    size_t size;
  };
  const slot slots[] = {{"announce", h->announce, sizeof h->announce},
                        {"profile-title", h->profile_title, sizeof h->profile_title},
                        {"subscription-userinfo", h->userinfo, sizeof h->userinfo},
                        {"x-hwid-limit", h->hwid_limit, sizeof h->hwid_limit},
                        {"x-hwid-not-supported", h->hwid_not_supported, sizeof h->hwid_not_supported},
                        {"x-hwid-max-devices-reached", h->hwid_max_devices, sizeof h->hwid_max_devices}};
  for (const slot &s : slots) {
    size_t n = strlen(s.name);
    if (line.size() <= n || line[n] != ':' || strncasecmp(line.data(), s.name, n) != 0) continue;
    std::string_view value = line.substr(n + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    size_t take = std::min(value.size(), s.size - 1);
    memcpy(s.field, value.data(), take);
    s.field[take] = '\0';
    break;
  }
  return length;
}

// Provider texts may be "base64:"-encoded like a profile title; logged
// sanitised.
void log_provider_text(const char *label, const char *sep, const char *what, const char *value) {
  std::string shown = proxy_log_sanitize(subscription_decode_title(value), 1024);
  logger_log(LOG_LEVEL_WARN, kModule, "%s%s%s: %s", label, sep, what, shown.c_str());
}

// Inflates a gzip body, growing the output up to the body cap: 0 (the body
// inflated, or kept as received when it is not a whole gzip stream), 610
// when the inflated body would pass the cap (the compressed one is not a
// subscription either), or 4 when the memory for the output was refused.
int maybe_gunzip(std::string *body, const char *label, const char *sep, const char *masked,
                 SubscriptionFetchOutput *fetch) {
  if (body->size() < 2 || static_cast<unsigned char>((*body)[0]) != 0x1f ||
      static_cast<unsigned char>((*body)[1]) != 0x8b)
    return 0;
  logger_log(LOG_LEVEL_INFO, kModule, "%s%sdetected gzip content for %s, decompressing...", label, sep, masked);
  std::string out;
  const inflate_result r = inflate_bounded(*body, inflate_wrap::gzip, SUBSCRIPTION_BODY_MAX - 1, &out);
  switch (r.outcome) {
    case inflate_outcome::no_memory:
      logger_log(LOG_LEVEL_ERR, kModule, "%s%scannot allocate more than %zu bytes to decompress %s", label, sep,
                 out.size(), masked);
      set_text(&fetch->error, "Failed to allocate memory for decompressed subscription");
      return 4;
    case inflate_outcome::too_large:
      logger_log(LOG_LEVEL_WARN, kModule, "%s%sdecompressed subscription body for %s exceeds max size", label, sep,
                 masked);
      set_text(&fetch->error, "Subscription content exceeds max size");
      return 610;
    case inflate_outcome::damaged:
      logger_log(LOG_LEVEL_WARN, kModule, "%s%szlib inflate failed for %s: %d (%s)", label, sep, masked, r.code,
                 r.detail ? r.detail : "unknown");
      return 0;
    case inflate_outcome::complete: break;
  }
  *body = std::move(out);
  logger_log(LOG_LEVEL_INFO, kModule, "%s%sdecompressed subscription body for %s to %zu bytes (zlib)", label, sep,
             masked, body->size());
  return 0;
}

void map_nul_bytes(std::string *body) {
  for (char &c : *body)
    if (c == '\0') c = '\n';
}

bool tls_insecure() {
  char value[8] = {};
  return kx_uci_get("kestrelix", "engine", "subscription_tls_insecure", value, sizeof value) == 0 &&
         strcmp(value, "1") == 0;
}
// The easy handle of one subscription transfer: limits, callbacks and TLS checking.
void transfer_easy_setup(CURL *h, const char *transfer_url, const SubscriptionOptions *options, http_body_t *sink,
                         captured_headers *headers, char *curl_error, const char *label, const char *sep) {
  curl_easy_setopt(h, CURLOPT_URL, transfer_url);
  http_body_attach(h, sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options->timeout_ms > 0 ? options->timeout_ms : 30000));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  http_restrict_protocols(h);
  if (tls_insecure()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%sTLS verification of subscription fetches is off (engine.subscription_tls_insecure=1)", label, sep);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") != CURLE_OK)
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s%slibcurl does not support ACCEPT_ENCODING (no zlib)", label, sep);
}

void log_subscription_transport(const http_transport_t &transport, bool dns_broken, const char *label,
                                const char *sep, const char *masked) {
  const char *broken_note = dns_broken ? ", dns_broken=1" : "";
  if (transport.kind == HTTP_TRANSPORT_KIND_LITERAL_DIRECT) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssubscription fetch transport for %s: literal IP direct%s", label, sep,
               masked, broken_note);
  } else if (transport.kind == HTTP_TRANSPORT_KIND_PROXY) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssubscription fetch transport for %s: explicit proxy (%s)%s", label, sep,
               masked, kx_redact_url(transport.proxy).c_str(), broken_note);
    if (dns_broken)
      logger_log(LOG_LEVEL_INFO, kModule, "%s%ssystem DNS broken, using proxy bypass for subscription fetch", label,
                 sep);
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssubscription fetch transport for %s: direct%s", label, sep, masked,
               broken_note);
  }
}

// The device headers a subscription request carries, each value cut to its width.
struct device_header {
  const char *name;
  const char *SubscriptionDeviceHeaders::*value;
  int width;
};

const device_header kDeviceHeaders[] = {
    {"x-hwid", &SubscriptionDeviceHeaders::hwid, 255},
    {"x-device-os", &SubscriptionDeviceHeaders::device_os, 127},
    {"x-device-model", &SubscriptionDeviceHeaders::device_model, 127},
    {"x-ver-os", &SubscriptionDeviceHeaders::os_version, 127},
    {"x-app-version", &SubscriptionDeviceHeaders::app_version, 255},
};

// The user agent and the device headers; list keeps the header lines for the transfer.
void set_device_headers(CURL *h, const SubscriptionDeviceHeaders &dh, curl_header_list &list, const char *label,
                        const char *sep) {
  if (dh.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, dh.user_agent);
  for (const device_header &header : kDeviceHeaders) {
    const char *value = dh.*header.value;
    if (!value || !*value) continue;
    char line[300];
    snprintf(line, sizeof line, "%s: %.*s", header.name, header.width, value);
    curl_slist *next = curl_slist_append(list.get(), line);
    if (next) {
      list.release();
      list.reset(next);
    }
  }
  if (list) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssending subscription device headers", label, sep);
  }
}

int transfer_failed(CURLcode rc, int redirect_status, const char *kind, const char *curl_error,
                    const SubscriptionOptions *options, const char *label, const char *sep, const char *masked,
                    SubscriptionFetchOutput *out) {
  out->network_failure = http_failure_is_network(redirect_status ? redirect_status : -4, int(rc));
  const std::string shown = kx_redact_text(curl_error[0] ? curl_error : curl_easy_strerror(rc));
  const char *detail = shown.c_str();
  logger_log(LOG_LEVEL_WARN, kModule, "%s%ssubscription fetch failed for %s (transport=%s, curl_code=%d, detail=%s)%s",
             label, sep, masked, kind, int(rc), detail, options->cache_fallback ? ", trying cache" : "");
  if (redirect_status)
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sredirect transport prepare failed for %s (status=%d)", label, sep,
               masked, redirect_status);
  set_text(&out->error, "Failed to fetch subscription (curl %d): %s", int(rc), detail);
  return 610;
}


// The transfer part of the fetch: 0 with the body, or a result code.
int http_transfer(const char *transfer_url, const SubscriptionOptions *options, const SubscriptionDeviceHeaders &dh,
                  const char *label, const char *sep, const char *masked, captured_headers *headers, long *status,
                  std::string *body, SubscriptionFetchOutput *out) {
  http_body_t sink;
  sink.cap = SUBSCRIPTION_BODY_MAX - 1;
  if (!alloc_try_reserve(&sink.data, ALLOC_GROW_START)) {
    set_text(&out->error, "Failed to allocate subscription buffer");
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sfailed to allocate subscription buffer%s", label, sep,
               options->cache_fallback ? ", trying cache" : "");
    return 4;
  }
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    set_text(&out->error, "Failed to initialize CURL");
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sfailed to initialize CURL%s", label, sep,
               options->cache_fallback ? ", trying cache" : "");
    return 712;
  }
  char curl_error[CURL_ERROR_SIZE] = {};
  CURL *h = curl.get();
  transfer_easy_setup(h, transfer_url, options, &sink, headers, curl_error, label, sep);

  http_transport_t transport;
  int ts = http_transport_select(transfer_url, options->proxy_url, &transport, label);
  bool dns_broken = system_dns_is_broken();
  if (ts != 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%ssubscription transport prepare failed for %s (status=%d, dns_broken=%d, proxy=%s)", label, sep,
               masked, ts, dns_broken ? 1 : 0, options->proxy_url ? kx_redact_url(options->proxy_url).c_str() : "(none)");
    out->network_failure = http_failure_is_network(ts, 0);
    set_text(&out->error, "Failed to prepare subscription transport");
    http_transport_free(&transport);
    return 710;
  }
  http_transport_apply(h, &transport);
  log_subscription_transport(transport, dns_broken, label, sep, masked);
  curl_header_list list;
  set_device_headers(h, dh, list, label, sep);

  int redirect_status = 0;
  CURLcode rc = http_follow_redirects(
      h, transfer_url, &transport, 5, long(options->timeout_ms > 0 ? options->timeout_ms : 30000),
      [&sink] { return http_body_restart(&sink); }, &redirect_status);
  const char *kind = transport.kind == HTTP_TRANSPORT_KIND_LITERAL_DIRECT ? "literal IP direct"
                     : transport.kind == HTTP_TRANSPORT_KIND_PROXY        ? "explicit proxy"
                                                                          : "direct";
  http_transport_free(&transport);
  if (rc != CURLE_OK && sink.refusal == http_body_refusal::too_large)
    logger_log(LOG_LEVEL_WARN, kModule, "Subscription content exceeds max size");
  if (rc != CURLE_OK && sink.refusal == http_body_refusal::no_memory) {
    // Not the provider's fault nor the network's: the router had no room
    // for the body (the sink said so).
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate memory for response");
    set_text(&out->error, "Failed to allocate memory for response (%zu bytes received)", sink.length());
    return 4;
  }
  if (rc != CURLE_OK) return transfer_failed(rc, redirect_status, kind, curl_error, options, label, sep, masked, out);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  *body = std::move(sink.data);
  return 0;
}

// Response checks: 0 to go on with the body, else a result code.
int check_response(const captured_headers &hd, long status, const std::string &body, const char *label,
                   const char *sep, const char *masked, const SubscriptionOptions *options,
                   SubscriptionFetchOutput *out, bool *no_cache) {
  bool not_supported = subscription_header_true(hd.hwid_not_supported);
  bool max_devices = subscription_header_true(hd.hwid_max_devices);
  bool limit = subscription_header_true(hd.hwid_limit);
  if (not_supported)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%ssubscription server reports x-hwid-not-supported=true; this client profile is not accepted for "
               "HWID-protected subscriptions",
               label, sep);
  if (max_devices)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%ssubscription server reports x-hwid-max-devices-reached=true; a previously registered HWID is "
               "required",
               label, sep);
  if (!not_supported && !max_devices && limit)
    logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription server enforces HWID limits for this subscription", label,
               sep);
  if (not_supported || max_devices) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%ssubscription access denied by provider headers for %s, not using stale cache",
               label, sep, masked);
    set_text(&out->error, "%s",
             max_devices ? "Subscription access denied by provider: HWID device limit reached"
             : limit     ? "Subscription access denied by provider: HWID limit active"
                         : "Subscription access denied by provider: x-hwid is not supported");
    *no_cache = true;
    return 711;
  }
  if (status != 200) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%ssubscription fetch got HTTP %ld for %s", label, sep, status, masked);
    if (hd.announce[0]) log_provider_text(label, sep, "Server announce", hd.announce);
    switch (status) {
      case 400:
      case 401:
      case 403:
      case 404:
      case 410:
      case 429:
        set_text(&out->error, "Subscription server temporarily unavailable (HTTP %ld)", status);
        return 713;
      default:
        set_text(&out->error, "Failed to fetch subscription: HTTP %ld", status);
        return 610;
    }
  }
  if (hd.profile_title[0]) {
    log_provider_text(label, sep, "Subscription profile", hd.profile_title);
    out->profile_title = subscription_decode_title(hd.profile_title);
  }
  if (hd.userinfo[0] && !subscription_parse_userinfo(hd.userinfo, &out->userinfo))
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sSubscription-Userinfo header is present but could not be parsed", label,
               sep);
  if (body.empty()) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%ssubscription returned empty response for %s (0 bytes)", label, sep,
               masked);
    if (hd.announce[0]) log_provider_text(label, sep, "Server announce", hd.announce);
    set_text(&out->error, "Subscription returned empty response");
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sempty subscription response%s", label, sep,
               options->cache_fallback ? ", trying stale cache" : "");
    return 713;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription fetch succeeded for %s: %zu bytes", label, sep, masked,
             body.size());
  if (body.size() < 64) {
    std::string shown = kx_redact_url(std::string_view(body.data(), strnlen(body.data(), body.size())));
    for (char &c : shown)
      if (c == '\r' || c == '\n') c = ' ';
    logger_log(LOG_LEVEL_WARN, kModule, "%s%ssubscription body suspiciously small for %s (%zu bytes): \"%s\"", label,
               sep, masked, body.size(), shown.c_str());
  }
  return 0;
}

// The cache fall-back: 0 with a cached body, else the code to return.
int use_cache(const std::string &key_text, const SubscriptionOptions *options, int code, const char *transfer_url,
              const char *label, const char *sep, const char *masked, SubscriptionFetchOutput *out) {
  std::string fetch_error;
  if (options->allow_network)
    fetch_error = out->error.empty() ? std::string(error_code_to_string(code)) : out->error;
  std::optional<std::string> cached;
  bool refused = false;
  if (!options->skip_cache) {
    std::string path = subscription_cache_file_path(key_text.c_str());
    if (!path.empty()) cached = subscription_cache_read(path.c_str(), &refused);
  }
  bool external = false;
  if (!cached && options->external_cache_path && *options->external_cache_path) {
    std::string path = options->external_cache_path;
    std::string dir = subscription_cache_dir();
    size_t slash = path.find_last_of('/');
    bool inside = slash != std::string::npos && path.substr(0, slash) == dir &&
                  subscription_cache_name_valid(path.c_str() + slash + 1);
    if (!inside) {
      logger_log(LOG_LEVEL_WARN, kModule, "Rejected invalid external subscription cache path");
    } else if (subscription_cache_file_usable(path.c_str())) {
      bool external_refused = false;
      cached = subscription_cache_read(path.c_str(), &external_refused);
      external = cached.has_value();
      refused = refused || external_refused;
    }
  }
  // A cache there but too large for the memory now: that refusal is the
  // answer, not the fetch error the cache was to stand in for.
  if (!cached && refused) {
    set_text(&out->error, "Failed to allocate memory for cached subscription");
    return 4;
  }
  if (!cached) {
    if (out->error.empty()) set_text(&out->error, "Failed to fetch subscription and no cache available");
    return options->allow_network ? code : 7;
  }
  out->from_cache = true;
  out->from_external_cache = external;
  if (!fetch_error.empty()) {
    set_text(&out->notice, "Using stale cache after fetch error: %s", fetch_error.c_str());
    logger_log(LOG_LEVEL_WARN, kModule, "%s%susing cached subscription for %s after fetch error: %s", label, sep,
               masked, fetch_error.c_str());
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "%s%susing cached subscription for: %s", label, sep, masked);
  }
  std::string error;
  int rc = subscription_extract_relay_page(transfer_url, &*cached, options->log_label, &error);
  if (rc != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%scached Yandex Translate subscription is invalid for %s", label, sep,
               masked);
    set_text(&out->error, "%s", error.c_str());
    out->from_cache = out->from_external_cache = false;
    return rc;
  }
  out->body = std::move(*cached);
  return 0;
}

}  // namespace

bool subscription_header_true(const char *value) {
  if (!value) return false;
  return strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0 || strcasecmp(value, "on") == 0 ||
         strcmp(value, "1") == 0;
}

int subscription_fetch(const char *url, const char *transfer_url, const SubscriptionOptions *options_in,
                       SubscriptionFetchOutput *out) {
  if (!out) return 2;
  *out = SubscriptionFetchOutput{};
  if (!url) return 2;
  SubscriptionOptions defaults;
  const SubscriptionOptions *options = options_in ? options_in : &defaults;
  const char *label = subscription_label(options->log_label);
  const char *sep = subscription_label_sep(options->log_label);

  char message[256] = {};
  int status = 0;
  std::string normalised;
  auto key = subscription_cache_path_for_url(url, options, options->log_label, &normalised, &status, message,
                                             sizeof message);
  if (!key) {
    out->error = message;
    return status ? status : 2;
  }
  out->normalised_url = normalised;
  std::string transfer = transfer_url && *transfer_url ? std::string(transfer_url) : normalised;
  std::string masked = subscription_url_mask(normalised.c_str());

  int code = 0;
  bool cache_allowed = options->cache_fallback;
  if (!options->allow_network) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription cache lookup: %s", label, sep, masked.c_str());
    set_text(&out->error, "Cached subscription not available");
    return use_cache(*key, options, 610, transfer.c_str(), label, sep, masked.c_str(), out);
  }

  std::string body;
  logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription fetch start: %s", label, sep, masked.c_str());
  if (subscription_is_app_link(transfer.c_str())) {
    std::string error;
    bool network = false;
    code = subscription_bridge_fetch(*key, options->timeout_ms, options->proxy_url, options->log_label,
                                     masked.c_str(), &body, &error, &network);
    if (code == 0) {
      map_nul_bytes(&body);
      out->body = std::move(body);
      return 0;
    }
    out->network_failure = network;
    set_text(&out->error, "%s", error.c_str());
    bool may_cache = cache_allowed && code != 711;
    logger_log(LOG_LEVEL_WARN, kModule, "%s%shapp bridge fetch failed for %s: %s%s", label, sep, masked.c_str(),
               error.empty() ? "unknown error" : error.c_str(), may_cache ? ", trying cache" : "");
    if (!may_cache) return code;
    return use_cache(*key, options, code, transfer.c_str(), label, sep, masked.c_str(), out);
  }
  SubscriptionDeviceHeaders dh;
  subscription_build_device_headers(options, options->log_label, &dh);
  captured_headers headers;
  long http_status = 0;
  const bool canned = env_canned_transfer(transfer, &body);
  if (!canned)
    code = http_transfer(transfer.c_str(), options, dh, label, sep, masked.c_str(), &headers, &http_status, &body,
                         out);
  if (code == 0 && !canned) {
    bool no_cache = false;
    code = check_response(headers, http_status, body, label, sep, masked.c_str(), options, out, &no_cache);
    if (no_cache) return code;
  }
  if (code != 0) {
    if (!cache_allowed) return code;
    return use_cache(*key, options, code, transfer.c_str(), label, sep, masked.c_str(), out);
  }
  code = maybe_gunzip(&body, label, sep, masked.c_str(), out);
  if (code != 0) {
    body = std::string();
    if (!cache_allowed) return code;
    return use_cache(*key, options, code, transfer.c_str(), label, sep, masked.c_str(), out);
  }
  map_nul_bytes(&body);
  std::string error;
  code = subscription_extract_relay_page(transfer.c_str(), &body, options->log_label, &error);
  if (code != 0) {
    set_text(&out->error, "%s", error.c_str());
    if (!cache_allowed) return code;
    return use_cache(*key, options, code, transfer.c_str(), label, sep, masked.c_str(), out);
  }
  out->body = std::move(body);
  return 0;
}
