// The process-wide Clash API client is not part of this build yet; a
// client bound to one controller is.
#include "health/clash_api.h"

#include <cctype>

#include "core/http_client.h"
#include "core/unavailable.h"

int clash_api_auto_init() {
  feature_unavailable("clash_api", "the Clash API client");
  return -1;
}

int clash_api_init(const char *, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return -1;
}

std::string clash_api_test_group_delay(const char *, int, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return {};
}

std::string clash_api_test_proxy_delay_json(const char *, int, const char *) {
  feature_unavailable("clash_api", "the Clash API client");
  return {};
}

void clash_api_cleanup() { feature_unavailable("clash_api", "the Clash API client"); }

// No statistics poll can run without the client: nothing to stop.
void clash_cache_shutdown() { feature_unavailable("clash_cache", "the Clash statistics cache"); }

// ---- one controller ---------------------------------------------------------

namespace {

// The path element in the controller's URL form.
std::string path_escape(const char *text) {
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : std::string(text ? text : "")) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One request; the answer's JSON body when it came with a 2xx code.
bool endpoint_call(const clash_api_endpoint &api, const char *method, const std::string &path, const char *body,
                   int timeout_s, json_ptr *out) {
  http_request_ptr request = http_request_create((api.base + path).c_str(), method);
  if (!request) return false;
  http_request_set_timeouts(request.get(), timeout_s, timeout_s);
  if (!api.secret.empty()) http_request_add_header(request.get(), "Authorization", ("Bearer " + api.secret).c_str());
  if (body) {
    request->has_body = true;
    request->body = body;
    http_request_add_header(request.get(), "Content-Type", "application/json");
  }
  http_response_t response;
  if (http_execute(request.get(), &response, false, nullptr) != 0) return false;
  if (response.http_code < 200 || response.http_code > 299) return false;
  if (out) {
    *out = json_ptr(json_tokener_parse(response.body.c_str()));
    if (!*out) return false;
  }
  return true;
}

}  // namespace

bool clash_api_endpoint_version(const clash_api_endpoint &api) {
  json_ptr body;
  return endpoint_call(api, "GET", "/version", nullptr, api.timeout_s, &body);
}

json_ptr clash_api_endpoint_proxy(const clash_api_endpoint &api, const char *name) {
  json_ptr body;
  if (!name || !*name || !endpoint_call(api, "GET", "/proxies/" + path_escape(name), nullptr, api.timeout_s, &body))
    return nullptr;
  return json_object_is_type(body.get(), json_type_object) ? std::move(body) : nullptr;
}

bool clash_api_endpoint_select(const clash_api_endpoint &api, const char *group, const char *member) {
  if (!group || !*group || !member || !*member) return false;
  json_ptr body(json_object_new_object());
  json_object_object_add(body.get(), "name", json_object_new_string(member));
  return endpoint_call(api, "PUT", "/proxies/" + path_escape(group), json_object_to_json_string(body.get()),
                       api.timeout_s, nullptr);
}

json_ptr clash_api_endpoint_group_delay(const clash_api_endpoint &api, const char *group, const char *url,
                                        int timeout_ms) {
  if (!group || !*group || !url || !*url || timeout_ms < 1) return nullptr;
  const std::string path = "/group/" + path_escape(group) + "/delay?url=" + path_escape(url) +
                           "&timeout=" + std::to_string(timeout_ms);
  json_ptr body;
  // The controller answers once every member was tested.
  const int wait_s = timeout_ms / 1000 + api.timeout_s;
  if (!endpoint_call(api, "GET", path, nullptr, wait_s, &body)) return nullptr;
  return json_object_is_type(body.get(), json_type_object) ? std::move(body) : nullptr;
}

std::string clash_api_endpoint_selected(const clash_api_endpoint &api, const char *group) {
  if (!group || !*group || !clash_api_endpoint_version(api)) return "";
  auto now_of = [&api](const std::string &tag) -> std::string {
    json_ptr info = clash_api_endpoint_proxy(api, tag.c_str());
    json_object *now = nullptr;
    if (info && json_object_object_get_ex(info.get(), "now", &now)) {
      const char *text = json_object_get_string(now);
      if (text && *text) return text;
    }
    return "";
  };
  std::string member = now_of(group);
  if (member.empty()) member = group;
  if (member.find("__auto") != std::string::npos) {
    const std::string inner = now_of(member);
    if (!inner.empty()) member = inner;
  }
  return member;
}
