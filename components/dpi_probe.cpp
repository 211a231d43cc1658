// DPI probe (see dpi_probe.h). Log module "dpi_checker".
#include "components/dpi_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_handle_setup.h"
#include "core/http_transport.h"
#include "core/logger.h"
#include "core/validators.h"
#include "core/utf8_text.h"

namespace {

constexpr const char *kModule = "dpi_checker";
constexpr int kConnectTimeoutSeconds = 20;
constexpr long kCurlTimedOut = 28;

template <size_t N>
void put(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool ipv4_restricted(const uint8_t *a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return true;  // this, private, loopback, multicast, reserved
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;                   // shared address space
  if (a[0] == 169 && a[1] == 254) return true;                           // link-local
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;                   // private
  if (a[0] == 192 && a[1] == 168) return true;                           // private
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return true;                // protocol assignments
  return false;
}

bool ipv6_restricted(const uint8_t *a) {
  static const uint8_t kZero[16] = {};
  if (memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a, kMapped, 12) == 0) return ipv4_restricted(a + 12);
  if ((a[0] & 0xFE) == 0xFC) return true;                 // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // site-local (deprecated)
  if (a[0] == 0xFF) return true;                           // multicast
  return false;
}

bool sockaddr_restricted(const sockaddr *sa) {
  if (sa->sa_family == AF_INET)
    return ipv4_restricted(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr));
  if (sa->sa_family == AF_INET6)
    return ipv6_restricted(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr));
  return true;
}

// The URL's host name or address literal (brackets removed); empty when the
// URL does not parse.
std::string url_host(const char *url) {
  CURLU *u = curl_url();
  if (!u) return {};
  std::string host;
  char *part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK &&
      part) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Every socket of a probe passes here: a redirect or a name that now
// resolves elsewhere cannot lead a direct probe onto the router's networks.
curl_socket_t open_checked_socket(void *, curlsocktype, curl_sockaddr *address) {
  if (sockaddr_restricted(&address->addr)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Refused probe connection to a private, loopback or link-local address");
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

bool is_http_url_scheme(const char *url) {
  return strncmp(url, "http://", 7) == 0 || strncmp(url, "https://", 8) == 0;
}

struct transfer_outcome {
  long http_code = 0;
  int curl_code = 0;
  size_t bytes = 0;
};

// One transfer of the URL; the body is only counted.
transfer_outcome run_transfer(const char *url, int timeout_s) {
  transfer_outcome out;
  if (!is_http_url_scheme(url)) return out;
  curl_easy_ptr curl(curl_easy_init());
  if (!curl) return out;
  http_transport_t transport;
  if (http_transport_select(url, nullptr, &transport, "dpi probe") != 0) return out;
  http_transport_log(url, &transport);
  size_t counted = 0;
  CURL *h = curl.get();
  http_curl_common_setup(h);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_count_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &counted);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(kConnectTimeoutSeconds));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, long(timeout_s));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  http_restrict_protocols(h);
  http_apply_lists_tls_policy(h);
  http_transport_apply(h, &transport);
  // Through a proxy the socket goes to the proxy; the target was checked by
  // name before, and a redirect is not followed there.
  const bool direct = !transport.has_proxy;
  if (direct) curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  int status = 0;
  CURLcode code = http_follow_redirects(h, url, &transport, direct ? HTTP_MAX_REDIRECTS : 0, long(timeout_s) * 1000,
                                        [&counted]() {
                                          counted = 0;
                                          return 0;
                                        },
                                        &status);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.http_code);
  out.curl_code = int(code);
  out.bytes = counted;
  return out;
}

struct verdict {
  const char *status;
  int result;
};

verdict judge(const transfer_outcome &t) {
  const long http = t.http_code;
  const long curl = t.curl_code;
  const bool ok_code = http >= 200 && http <= 299;
  if (ok_code && curl == 0 && t.bytes > 0) return {"OK", DPI_PROBE_ACCESSIBLE};
  if (http > 0 && curl == kCurlTimedOut && t.bytes > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "DPI blocking: stream cut off (received %ld bytes before timeout)",
               long(t.bytes));
    return {"BLOCKED", DPI_PROBE_BLOCKED};
  }
  if (curl == kCurlTimedOut && http == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "DPI blocking: connection refused or timed out");
    return {"BLOCKED*", DPI_PROBE_BLOCKED};
  }
  if (t.bytes == 0 && http == 0 && curl != 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "DPI blocking: no response received");
    return {"BLOCKED", DPI_PROBE_BLOCKED};
  }
  if (ok_code && t.bytes == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Empty response body (HTTP %ld)", http);
    return {"INCONCLUSIVE", DPI_PROBE_INCONCLUSIVE};
  }
  if (http >= 400) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Server returned HTTP %ld (not DPI-related)", http);
    return {"SERVER_ERROR", DPI_PROBE_INCONCLUSIVE};
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Unexpected probe result: curl=%ld, http=%ld", curl, http);
  return {"INCONCLUSIVE", DPI_PROBE_INCONCLUSIVE};
}

}  // namespace

bool dpi_address_restricted(std::string_view address) {
  std::string text(address);
  uint8_t bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return ipv4_restricted(bytes);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return ipv6_restricted(bytes);
  return false;
}

bool dpi_target_restricted(const char *url) {
  std::string host = url_host(url);
  if (host.empty()) return true;
  uint8_t bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    return dpi_address_restricted(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  // A name that does not resolve here cannot be reached directly either; the
  // probe's own socket check stays in force.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool restricted = false;
  for (addrinfo *a = found; a && !restricted; a = a->ai_next) restricted = sockaddr_restricted(a->ai_addr);
  freeaddrinfo(found);
  return restricted;
}

int dpi_checker_probe_url(const char *url, int timeout_s, dpi_probe_result *out) {
  if (!url) {
    logger_log(LOG_LEVEL_ERR, kModule, "URL is NULL");
    return DPI_PROBE_INCONCLUSIVE;
  }
  if (!is_valid_url_chars(url)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid or unsafe URL: %s", utf8_log_quote(url).c_str());
    out->result = DPI_PROBE_INCONCLUSIVE;
    out->http_code = 0;
    out->bytes = 0;
    put(out->status, "Invalid URL");
    return DPI_PROBE_INCONCLUSIVE;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Probing URL: %s (timeout: %ds)", url, timeout_s);
  const double start = time_now_ms();
  char buster[40];
  snprintf(buster, sizeof buster, "%ct=%lld", strchr(url, '?') ? '&' : '?', static_cast<long long>(env_wall_time()));
  const std::string target = std::string(url) + buster;
  transfer_outcome t = run_transfer(target.c_str(), timeout_s);
  const double elapsed = time_now_ms() - start;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Probe result: http=%ld, bytes=%ld, time=%.0fms, curl=%d", t.http_code,
             long(t.bytes), elapsed, t.curl_code);
  verdict v = judge(t);
  out->result = v.result;
  out->http_code = int32_t(t.http_code);
  out->bytes = int64_t(t.bytes);
  out->elapsed_ms = elapsed;
  put(out->status, v.status);
  return v.result;
}
