// The URL as the HTTP client's messages show it (see http_url_redact.h).
#include "core/http_url_redact.h"

#include "core/http_settings.h"
#include "core/redact.h"

namespace {

// "scheme://host[:port]" part of a base, without the scheme: what the
// redaction looks for and puts in.
std::string base_without_scheme(const std::string &base) {
  size_t sep = base.find("://");
  return sep == std::string::npos ? base : base.substr(sep + 3);
}

}  // namespace

std::string http_url_redact(const char *url) {
  if (!url) return "(null)";
  std::string text(url);
  // Messages always name the primary service API base.
  std::string fallback = base_without_scheme(http_setting_api_fallback_base());
  std::string primary = base_without_scheme(http_setting_api_primary_base());
  if (!fallback.empty()) {
    size_t pos = text.find(fallback);
    if (pos != std::string::npos) text.replace(pos, fallback.size(), primary);
  }
  size_t query = text.find('?');
  if (query != std::string::npos) text.resize(query);
  std::string redacted = kx_redact_url(text);
  if (redacted.size() > HTTP_REDACTED_URL_MAX) redacted.resize(HTTP_REDACTED_URL_MAX);
  return redacted;
}
