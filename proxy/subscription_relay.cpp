// Translation relay pages: recognising the relay's HTML answer and putting
// the subscription text it carries in its place; a page without usable data
// fails the fetch (and the cache may serve instead).
#include "proxy/subscription_relay.h"

#include <strings.h>

#include <cstring>

#include "core/error_codes.h"
#include "core/logger.h"
#include "proxy/link_fields.h"
#include "proxy/relay_page.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";

bool looks_like_page(const std::string &body) {
  size_t i = 0;
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < body.size() && strchr(" \t\r\n\v\f", body[i])) i++;
  if (body.size() - i < 5) return false;
  const char *p = body.c_str() + i;
  size_t after = 0;
  if (strncasecmp(p, "<!doctype", 9) == 0)
    after = 9;
  else if (strncasecmp(p, "<html", 5) == 0)
    after = 5;
  else
    return false;
  char c = p[after];
  return c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

int subscription_url_is_relay_host(const char *url) {
  if (!url) return 0;
  auto host = subscription_url_host(url);
  return host && strcasecmp(host->c_str(), SUBSCRIPTION_RELAY_HOST) == 0 ? 1 : 0;
}

int subscription_extract_relay_page(const char *transfer_url, std::string *body, const char *log_label,
                                    std::string *error) {
  if (!subscription_url_is_relay_host(transfer_url)) return 0;
  if (!body) return 2;
  if (!looks_like_page(*body)) return 0;
  // One pass over the page: the extracted text is built once, beside it.
  RelayExtraction extraction;
  std::string text;
  const int size = relay_page_extract(*body, &text, &extraction);
  if (size >= 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s%sExtracted Yandex Translate subscription: %zu -> %d bytes, kind=%s, tier=%s, entries=%u",
               subscription_label(log_label), subscription_label_sep(log_label), body->size(), size,
               relay_kind_name(extraction.kind), relay_tier_name(extraction.tier), extraction.entries);
    *body = std::move(text);
    return 0;
  }
  std::string reason = relay_extract_error_text(size);
  if (size == RELAY_EXTRACT_NO_MEMORY && extraction.refused) reason = reason + " for " + extraction.refused;
  std::string message = "Yandex Translate subscription extraction failed: " + reason;
  if (error) *error = message;
  logger_log(LOG_LEVEL_WARN, kModule, "%s%s%s", subscription_label(log_label), subscription_label_sep(log_label),
             message.c_str());
  return size == RELAY_EXTRACT_NO_MEMORY ? ERROR_MEMORY : ERROR_SUBSCRIPTION_PARSE;
}

int subscription_url_relay_eligible(const char *url) {
  if (!url) return 0;
  std::string normalised;
  char message[256];
  if (subscription_resolve_ssconf(url, &normalised, message, sizeof message) != 0) return 0;
  bool http = normalised.rfind("http://", 0) == 0 || normalised.rfind("https://", 0) == 0;
  return http && !subscription_url_is_relay_host(normalised.c_str()) ? 1 : 0;
}
