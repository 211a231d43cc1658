// Provider metadata: profile titles, the traffic and expiry figures, and the
// metadata comment lines at the top of a body.
#include "proxy/subscription_metadata.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ascii_case.h"
#include "core/logger.h"
#include "proxy/link_fields.h"

namespace {

constexpr const char *kModule = "subscription";
// A title from a body line is held as the response header of the same name
// is: its first 255 characters.
constexpr size_t kTitleMax = 255;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}


// The decimal number that is the whole value (strtoull's reading, no
// overflow), not above the largest signed 64-bit value.
bool userinfo_number(std::string_view value, uint64_t *out) {
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t number = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
    unsigned digit = unsigned(value[i] - '0');
    if (number > (kMax - digit) / 10) return false;
    number = number * 10 + digit;
  }
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
  if (i != value.size() && value[i] != '\0') return false;
  *out = number;
  return true;
}

int parse_userinfo(std::string_view all, SubscriptionUserinfo *out) {
  int read = 0;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view part = trim(all.substr(pos, end - pos));
    pos = end + 1;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(part.substr(0, eq));
    uint64_t number = 0;
    if (key.empty() || !userinfo_number(trim(part.substr(eq + 1)), &number)) continue;
    bool *flag = nullptr;
    uint64_t *field = nullptr;
    if (ascii_ci_equals(key, "upload")) {
      flag = &out->has_upload;
      field = &out->upload_bytes;
    } else if (ascii_ci_equals(key, "download")) {
      flag = &out->has_download;
      field = &out->download_bytes;
    } else if (ascii_ci_equals(key, "total")) {
      flag = &out->has_total;
      field = &out->total_bytes;
    } else if (ascii_ci_equals(key, "expire")) {
      flag = &out->has_expire;
      field = &out->expire_at;
    } else {
      continue;
    }
    *flag = true;
    *field = number;
    read = 1;
  }
  return read;
}

int title_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return 0;
}

}  // namespace

std::string subscription_decode_title(const char *text) {
  if (!text || !*text) return {};
  if (strncmp(text, "base64:", 7) != 0) return text;
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (const char *p = text + 7; *p && *p != '='; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 128) continue;
    bits = (bits << 6) | uint32_t(title_value(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(char((bits >> have) & 0xff));
    }
  }
  return std::string(out.c_str());  // stops at a decoded NUL
}

int subscription_parse_userinfo(const char *text, SubscriptionUserinfo *out) {
  if (!out) return 0;
  *out = SubscriptionUserinfo{};
  if (!text) return 0;
  return parse_userinfo(text, out);
}

size_t subscription_read_body_metadata(const std::string &body, bool have_title, std::string *title,
                                       SubscriptionUserinfo *userinfo, const char *label, const char *sep) {
  size_t pos = 0;
  size_t start = 0;
  bool used = false;
  while (pos < body.size()) {
    while (pos < body.size() && (body[pos] == '\r' || body[pos] == '\n')) pos++;
    if (pos >= body.size()) break;
    size_t end = body.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = body.size();
    std::string_view line = trim(std::string_view(body).substr(pos, end - pos));
    size_t next = end;
    if (line.empty()) {
      pos = next;
      continue;
    }
    if (line[0] != '#') break;
    std::string_view rest = trim(line.substr(1));
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      // The line is read where it is: only a title is copied, and only as
      // much of it as a title holds.
      std::string_view key = trim(rest.substr(0, colon));
      std::string_view value = trim(rest.substr(colon + 1));
      if (ascii_ci_equals(key, "profile-title")) {
        used = true;
        if (!have_title) {
          *title = subscription_decode_title(std::string(value.substr(0, kTitleMax)).c_str());
          logger_log(LOG_LEVEL_INFO, kModule, "%s%sSubscription profile: %s", label, sep,
                     proxy_log_sanitize(*title, 256).c_str());
          have_title = true;
        }
      } else if (ascii_ci_equals(key, "subscription-userinfo")) {
        used = true;
        SubscriptionUserinfo line_info;
        if (!parse_userinfo(value, &line_info)) {
          logger_log(LOG_LEVEL_WARN, kModule, "%s%s#subscription-userinfo body line is present but could not be parsed",
                     label, sep);
        } else {
          if (!userinfo->has_upload && line_info.has_upload) {
            userinfo->has_upload = true;
            userinfo->upload_bytes = line_info.upload_bytes;
          }
          if (!userinfo->has_download && line_info.has_download) {
            userinfo->has_download = true;
            userinfo->download_bytes = line_info.download_bytes;
          }
          if (!userinfo->has_total && line_info.has_total) {
            userinfo->has_total = true;
            userinfo->total_bytes = line_info.total_bytes;
          }
          if (!userinfo->has_expire && line_info.has_expire) {
            userinfo->has_expire = true;
            userinfo->expire_at = line_info.expire_at;
          }
        }
      }
    }
    pos = next;
    start = pos;
  }
  return used ? start : 0;
}
