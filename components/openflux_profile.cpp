// The OpenFlux client profile of a section, from its self-hosted fields or
// from an import link, validated per transport.
#include "components/openflux_profile.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/section_record.h"
#include "core/base64.h"
#include "core/json_helpers.h"
#include "core/string_utils.h"
#include "platform/json_ptr.h"

namespace {

constexpr const char *kImportPrefix = "openflux://import?data=";
constexpr size_t kPayloadMax = 32768;
constexpr size_t kUrlsMax = 64;

struct members {
  const char *url, *urls;
};
constexpr members kSelfHosted{"url", "urls"};
constexpr members kImported{"doc_url", "doc_urls"};

int refuse(char *error, size_t size, const char *text) {
  safe_strcpy(error, text, size);
  return -1;
}

// A JSON string that is not empty.
const char *text_member(json_object *object, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  const char *s = json_object_get_string(v);
  return s && *s ? s : nullptr;
}

// An integer, or a string of a whole decimal number (digits, with an
// optional "-" in front: no blank, no "+", nothing after); 0 otherwise.
int64_t uid_member(json_object *object) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, "max_uid", &v)) return 0;
  if (json_object_is_type(v, json_type_int)) return json_object_get_int64(v);
  if (!json_object_is_type(v, json_type_string)) return 0;
  const char *s = json_object_get_string(v);
  const char *digits = *s == '-' ? s + 1 : s;
  if (*digits < '0' || *digits > '9') return 0;
  char *end = nullptr;
  errno = 0;
  const long long n = strtoll(s, &end, 10);
  return *end == '\0' && errno == 0 ? n : 0;
}

// 0..64 non-empty strings; a member that is not an array is ignored.
bool read_urls(json_object *object, const char *key, std::vector<std::string> *out) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(object, key, &v) || !json_object_is_type(v, json_type_array)) return true;
  const size_t n = json_object_array_length(v);
  if (n > kUrlsMax) return false;
  for (size_t i = 0; i < n; ++i) {
    json_object *item = json_object_array_get_idx(v, i);
    if (!json_object_is_type(item, json_type_string) || json_object_get_string_len(item) == 0) return false;
    out->push_back(json_object_get_string(item));
  }
  return true;
}

bool codec_valid(const std::string &codec) { return codec == "legacy" || codec == "batched"; }

// The transport's own requirements: nullptr when met, else the reason.
const char *transport_refusal(const openflux_profile &p, bool self_hosted) {
  const std::string &t = p.transport;
  if (t.empty()) return "OpenFlux transport is missing";
  if (t == "yandex") return p.url.empty() ? "OpenFlux yandex URL is missing" : nullptr;
  if (t == "yandex_multistream") {
    if (p.urls.size() < 2) return "OpenFlux multistream requires at least two URLs";
    for (const std::string &u : p.urls)
      if (u.find(',') != std::string::npos) return "OpenFlux multistream URLs cannot contain commas";
    return nullptr;
  }
  if (t == "max") {
    if (p.max_token.empty() || p.max_uid <= 0) return "OpenFlux MAX token and positive UID are required";
  } else if (t == "volga") {
    if (p.url.empty()) return "OpenFlux URL is missing";
  } else if (t == "cupsonline" || t == "mailru") {
    if (!self_hosted) return "This OpenFlux transport is available only in Selfhost mode";
    if (p.url.empty()) return "OpenFlux URL is missing";
  } else {
    return "Unsupported OpenFlux transport";
  }
  return codec_valid(p.codec) ? nullptr : "OpenFlux codec must be legacy or batched";
}

void put_text(json_object *object, const char *key, const config_text &value) {
  if (value && !value->empty()) json_object_object_add(object, key, json_object_new_string(value->c_str()));
}

json_ptr self_hosted_json(const openflux_options &o) {
  json_ptr object(json_object_new_object());
  if (!object) return object;
  put_text(object.get(), "transport", o.openflux_transport);
  put_text(object.get(), "url", o.openflux_url);
  if (!o.openflux_urls.empty()) json_object_object_add(object.get(), "urls", config_list_to_json(o.openflux_urls).release());
  put_text(object.get(), "max_token", o.openflux_max_token);
  put_text(object.get(), "codec", o.openflux_codec);
  json_object_object_add(object.get(), "max_uid", json_object_new_int64(o.openflux_max_uid));
  return object;
}

// The JSON of an import link, with the owner's transport override applied.
int imported_json(const openflux_options &o, json_ptr *out, char *error, size_t size) {
  const std::string link = o.openflux_deeplink ? *o.openflux_deeplink : std::string();
  if (link.rfind(kImportPrefix, 0) != 0) return refuse(error, size, "Invalid OpenFlux import link");
  std::string payload = link.substr(strlen(kImportPrefix));
  payload = payload.substr(0, payload.find_first_of("&#"));
  if (payload.empty() || payload.size() > kPayloadMax)
    return refuse(error, size, "OpenFlux import payload is empty or too large");
  const std::optional<std::string> decoded = base64_decode(payload, {true, base64_padding::trailing});
  if (!decoded || decoded->empty()) return refuse(error, size, "Invalid OpenFlux import payload");
  // The whole payload is one JSON value: a NUL or trailing bytes after it
  // would otherwise hide part of what the link carries.
  json_ptr parsed = json_parse_strict(*decoded);
  if (!parsed) return refuse(error, size, "Invalid OpenFlux import JSON");
  if (o.openflux_transport_override && !o.openflux_transport_override->empty()) {
    const std::string &t = *o.openflux_transport_override;
    if (t != "yandex" && t != "volga")
      return refuse(error, size, "OpenFlux provider transport override must be yandex or volga");
    if (json_object_is_type(parsed.get(), json_type_object))
      json_object_object_add(parsed.get(), "transport", json_object_new_string(t.c_str()));
  }
  *out = std::move(parsed);
  return 0;
}

}  // namespace

int openflux_profile_from_json(json_object *object, bool self_hosted, openflux_profile **out, char *error,
                               size_t size) {
  if (out) *out = nullptr;
  if (!out) return refuse(error, size, "OpenFlux section is missing");
  if (!object || !json_object_is_type(object, json_type_object))
    return refuse(error, size, "Invalid OpenFlux profile JSON");
  json_object *e2e = nullptr;
  if (!self_hosted && json_object_object_get_ex(object, "e2e_encryption", &e2e) &&
      json_object_is_type(e2e, json_type_boolean) && json_object_get_boolean(e2e))
    return refuse(error, size, "Encrypted OpenFlux profiles are not supported by the Linux client");
  const members &m = self_hosted ? kSelfHosted : kImported;
  auto *p = new (std::nothrow) openflux_profile();
  if (!p) return refuse(error, size, "Out of memory");
  if (!read_urls(object, m.urls, &p->urls)) {
    delete p;
    return refuse(error, size, "Invalid OpenFlux URL list");
  }
  const char *text = nullptr;
  if ((text = text_member(object, "transport"))) p->transport = text;
  if ((text = text_member(object, m.url))) p->url = text;
  if ((text = text_member(object, "max_token"))) p->max_token = text;
  p->codec = (text = text_member(object, "codec")) ? text : "legacy";
  p->max_uid = uid_member(object);
  if (const char *reason = transport_refusal(*p, self_hosted)) {
    delete p;
    return refuse(error, size, reason);
  }
  *out = p;
  return 0;
}

int openflux_profile_from_section(const section_record *section, openflux_profile **out, char *error,
                                  size_t size) {
  if (out) *out = nullptr;
  if (!section || !out) return refuse(error, size, "OpenFlux section is missing");
  const openflux_options &o = section->openflux;
  json_ptr object;
  if (o.openflux_selfhost) {
    object = self_hosted_json(o);
    if (!object) return refuse(error, size, "Out of memory");
  } else if (imported_json(o, &object, error, size) != 0) {
    return -1;
  }
  return openflux_profile_from_json(object.get(), o.openflux_selfhost, out, error, size);
}

void openflux_profile_free(openflux_profile *profile) { delete profile; }

int openflux_profile_check_section(const section_record *section, char *error, size_t size) {
  openflux_profile *profile = nullptr;
  int rc = openflux_profile_from_section(section, &profile, error, size);
  openflux_profile_free(profile);
  return rc != 0 ? -1 : 0;
}
