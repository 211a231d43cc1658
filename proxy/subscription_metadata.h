// The provider metadata that travels with a subscription: the profile title
// and the traffic and expiry figures, from response headers or from comment
// lines at the top of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SubscriptionUserinfo {
  bool has_upload = false;
  uint64_t upload_bytes = 0;
  bool has_download = false;
  uint64_t download_bytes = 0;
  bool has_total = false;
  uint64_t total_bytes = 0;
  bool has_expire = false;
  uint64_t expire_at = 0;
};

// "base64:..." decoded (both alphabets), any other text copied.
std::string subscription_decode_title(const char *text);
// 1 when at least one of upload, download, total, expire was read.
int subscription_parse_userinfo(const char *text, SubscriptionUserinfo *out);
// Metadata comment lines at the top of a body ("#profile-title: ...",
// "#subscription-userinfo: ..."): a title is taken unless have_title, and
// userinfo figures fill only the ones still missing. Returns the offset where
// the parser's text starts (0 when no such line was used).
size_t subscription_read_body_metadata(const std::string &body, bool have_title, std::string *title,
                                       SubscriptionUserinfo *userinfo, const char *label, const char *sep);
