// One subscription request: options, device headers, URL normalisation, the
// request text and the masked URL of log lines.
#include "proxy/subscription_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/device_identity.h"
#include "core/file_utils.h"
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "proxy/link_fields.h"

namespace {

constexpr const char *kModule = "subscription";

bool text_set(const char *text) { return text && *text; }

bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

bool starts_with(const char *text, const char *prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

constexpr const char *kAllowedSchemes[] = {"http://", "https://", "happ://", "v2raytun://", "incy://"};

bool scheme_allowed(const char *url) {
  for (const char *scheme : kAllowedSchemes)
    if (starts_with(url, scheme)) return true;
  return false;
}

// The device identifier: a one-way digest of the MAC, so the provider sees a
// stable value without learning the router's hardware address.
bool device_identifier(char *out, size_t size) {
  char mac[32] = {};
  if (!device_mac(mac, sizeof mac) || !mac[0]) return false;
  std::string digest;
  std::string input = std::string("kestrelix-device:") + mac;
  if (md5_hex(input.c_str(), digest) != 0 || digest.size() != 32) return false;
  snprintf(out, size, "%s", digest.c_str());
  return true;
}

// The board model and the release do not change while the process runs;
// reading them once keeps a fetch from running the platform's board query
// for every request text.
struct platform_identity {
  char board_model[128] = {};
  char release[64] = {};
};

platform_identity *read_platform_identity() {
  auto *identity = new platform_identity;
  if (!device_board_model(identity->board_model, sizeof identity->board_model) || !identity->board_model[0])
    snprintf(identity->board_model, sizeof identity->board_model, "Router");
  std::string release;
  openwrt_version_get(release);
  snprintf(identity->release, sizeof identity->release, "%s", release.c_str());
  return identity;
}

// Read by the first caller; never destroyed, as a fetch on a detached worker
// may still compose a request while the process exits.
const platform_identity &platform() {
  static const platform_identity &identity = *read_platform_identity();
  return identity;
}

// "Happ/<version>/<os>/<hwid>" when the app version's first token is a plain
// version word.
void compose_user_agent(SubscriptionDeviceHeaders *h) {
  if (!h->user_agent || strcmp(h->user_agent, "Happ") != 0) return;
  if (!text_set(h->app_version) || !text_set(h->device_os) || !text_set(h->hwid)) return;
  const char *token = h->app_version;
  while (*token == ' ') token++;
  size_t length = strcspn(token, " (\t\r\n");
  if (length < 1 || length > 64) return;
  for (size_t i = 0; i < length; i++) {
    char c = token[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '+';
    if (!ok) return;
  }
  int n = snprintf(h->composed_user_agent, sizeof h->composed_user_agent, "Happ/%.*s/%s/%s", int(length), token,
                   h->device_os, h->hwid);
  if (n > 0 && size_t(n) < sizeof h->composed_user_agent) h->user_agent = h->composed_user_agent;
}

}  // namespace

const char *subscription_label_sep(const char *label) { return text_set(label) ? ": " : ""; }

void subscription_options_init(SubscriptionOptions *options) {
  if (options) *options = SubscriptionOptions{};
}

void subscription_options_apply_headers(SubscriptionOptions *options, const SubscriptionHeaderValues &values) {
  if (!options) return;
  if (text_set(values.user_agent)) options->user_agent = values.user_agent;
  if (text_set(values.hwid)) options->hwid = values.hwid;
  if (text_set(values.device_model)) options->device_model = values.device_model;
  if (text_set(values.device_os)) options->device_os = values.device_os;
  if (text_set(values.os_version)) options->os_version = values.os_version;
  if (text_set(values.app_version)) options->app_version = values.app_version;
}

void subscription_build_device_headers(const SubscriptionOptions *options, const char *log_label,
                                       SubscriptionDeviceHeaders *out) {
  *out = SubscriptionDeviceHeaders{};
  SubscriptionOptions defaults;
  if (!options) options = &defaults;
  const char *label = subscription_label(log_label);
  const char *sep = subscription_label_sep(log_label);

  safe_strcpy(out->board_model, platform().board_model, sizeof out->board_model);
  safe_strcpy(out->default_os, "OpenWrt", sizeof out->default_os);
  safe_strcpy(out->release, platform().release, sizeof out->release);
  const char *release_or_none = out->release[0] ? out->release : nullptr;

  if (options->hwid)
    out->hwid = options->hwid;
  else if (device_identifier(out->device_id, sizeof out->device_id))
    out->hwid = out->device_id;
  out->device_model = text_set(options->device_model) ? options->device_model : out->board_model;
  out->device_os = text_set(options->device_os) ? options->device_os : out->default_os;
  out->os_version = text_set(options->os_version) ? options->os_version : release_or_none;
  out->app_version = text_set(options->app_version) ? options->app_version : nullptr;
  out->user_agent = text_set(options->user_agent) ? options->user_agent : nullptr;

  if (has_line_break(out->user_agent)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sUser-Agent contains forbidden characters, skipping header", label, sep);
    out->user_agent = nullptr;
  }
  if (has_line_break(out->app_version)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sx-app-version contains forbidden characters, skipping header", label,
               sep);
    out->app_version = nullptr;
  }
  if (has_line_break(out->hwid)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sx-hwid contains forbidden characters, skipping header", label, sep);
    out->hwid = nullptr;
  }
  if (has_line_break(out->device_os)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sx-device-os contains forbidden characters, using default", label, sep);
    out->device_os = out->default_os;
  }
  if (has_line_break(out->device_model)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sx-device-model contains forbidden characters, using default", label,
               sep);
    out->device_model = out->board_model;
  }
  if (has_line_break(out->os_version)) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s%sx-ver-os contains forbidden characters, using default if available",
               label, sep);
    out->os_version = release_or_none;
  }
  if (out->hwid && !*out->hwid) out->hwid = nullptr;
  compose_user_agent(out);
}

int subscription_resolve_ssconf(const char *url, std::string *out_url, char *message, size_t message_size) {
  auto fail = [&](int code, const char *text) {
    if (message && message_size) snprintf(message, message_size, "%s", text);
    return code;
  };
  if (!url || !out_url) return fail(2, "Invalid arguments");
  out_url->clear();
  std::string resolved;
  if (starts_with(url, "ssconf://")) {
    const char *payload = url + strlen("ssconf://");
    size_t length = strcspn(payload, "#");
    if (length == 0) return fail(2, "ssconf:// URL too long or empty");
    std::string_view text(payload, length);
    std::string decoded;
    int n = base64_decode_lenient(text, &decoded, length + 1);
    if (n > 0 && (decoded.rfind("http://", 0) == 0 || decoded.rfind("https://", 0) == 0)) {
      resolved = decoded;
      logger_log(LOG_LEVEL_INFO, kModule, "ssconf:// base64 decoded -> %s", subscription_url_mask(resolved.c_str()));
    } else {
      resolved = "https://" + std::string(text);
      logger_log(LOG_LEVEL_INFO, kModule, "ssconf:// plaintext form -> %s", subscription_url_mask(resolved.c_str()));
    }
  } else {
    resolved = url;
  }
  if (!scheme_allowed(resolved.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Subscription URL scheme not allowed");
    return fail(2, "Only http://, https://, happ://, v2raytun:// and incy:// are allowed");
  }
  *out_url = std::move(resolved);
  return 0;
}

std::string subscription_cache_key_text(const char *url, const SubscriptionOptions *options, const char *log_label) {
  if (!text_set(url)) return {};
  SubscriptionDeviceHeaders headers;
  subscription_build_device_headers(options, log_label, &headers);
  std::string text;
  text.reserve(256);
  text.append(url).append("\n");
  auto line = [&](const char *name, const char *value) {
    if (text_set(value)) text.append(name).append(value).append("\n");
  };
  line("User-Agent: ", headers.user_agent);
  line("x-hwid: ", headers.hwid);
  line("x-device-os: ", headers.device_os);
  line("x-device-model: ", headers.device_model);
  line("x-ver-os: ", headers.os_version);
  line("x-app-version: ", headers.app_version);
  return text;
}

const char *subscription_url_mask(const char *url) {
  thread_local char buffers[2][256];
  thread_local int turn = 0;
  char *out = buffers[turn];
  turn ^= 1;
  out[0] = '\0';
  if (!url) return out;
  for (const char *prefix : {"happ://add/", "incy://import/"}) {
    const char *rest = url + strlen(prefix);
    if (starts_with(url, prefix) && (starts_with(rest, "http://") || starts_with(rest, "https://"))) url = rest;
  }
  const char *after = strstr(url, "://");
  if (!after) {
    snprintf(out, 256, "<masked>");
    return out;
  }
  size_t scheme_len = size_t(after - url);
  const char *authority = after + 3;
  size_t authority_len = strcspn(authority, "/?#");
  const char *host = authority;
  const void *at = memrchr(authority, '@', authority_len);
  if (at) host = static_cast<const char *>(at) + 1;
  size_t host_len = authority_len - size_t(host - authority);
  bool rest = authority[authority_len] != '\0';
  size_t room = 255;
  size_t used = std::min(scheme_len, size_t(32));
  memcpy(out, url, used);
  memcpy(out + used, "://", 3);
  used += 3;
  size_t tail = rest ? strlen("/<masked>") : 0;
  size_t host_room = room > used + tail ? room - used - tail : 0;
  size_t take = std::min(host_len, host_room);
  memcpy(out + used, host, take);
  used += take;
  if (rest) {
    memcpy(out + used, "/<masked>", tail);
    used += tail;
  }
  out[used] = '\0';
  return out;
}

int subscription_is_app_link(const char *url) {
  return starts_with(url, "happ://") || starts_with(url, "v2raytun://") || starts_with(url, "incy://") ? 1 : 0;
}

int subscription_source_scheme_supported(const char *url) {
  if (!text_set(url)) return 0;
  return scheme_allowed(url) || starts_with(url, "ssconf://") ? 1 : 0;
}
