// Outbound-level operations on xray JSON.
#include "proxy/xray_outbound_ops.h"

#include "core/unavailable.h"

#include <arpa/inet.h>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>

namespace {

const char *str_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v) ||
      !json_object_is_type(v, json_type_string))
    return nullptr;
  return json_object_get_string(v);
}

json_object *obj_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool is_loopback(const char *address) {
  if (!address) return false;
  if (strcmp(address, "localhost") == 0) return true;
  in_addr v4{};
  if (inet_aton(address, &v4) && ntohl(v4.s_addr) == INADDR_LOOPBACK) return true;
  in6_addr v6{};
  return inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

int xray_outbound_is_proxy(json_object *outbound) {
  const char *protocol = str_member(outbound, "protocol");
  if (!protocol) return 0;
  for (const char *p : {"freedom", "blackhole", "dns"})
    if (strcmp(protocol, p) == 0) return 0;
  const char *tag = str_member(outbound, "tag");
  if (tag)
    for (const char *t : {"direct", "block", "dns-out", "reject"})
      if (strcmp(tag, t) == 0) return 0;
  if (strcmp(protocol, "socks") == 0 || strcmp(protocol, "http") == 0) {
    if (tag && strstr(tag, "upstream")) return 0;
    json_object *servers = obj_member(obj_member(outbound, "settings"), "servers");
    if (json_object_is_type(servers, json_type_array) && json_object_array_length(servers) > 0 &&
        is_loopback(str_member(json_object_array_get_idx(servers, 0), "address")))
      return 0;
  }
  return 1;
}

json_object *xray_parser_select_outbound(json_object *object) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  json_object *outbounds = obj_member(object, "outbounds");
  if (!json_object_is_type(outbounds, json_type_array)) return object;
  json_object *first = nullptr;
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
    json_object *o = json_object_array_get_idx(outbounds, i);
    if (!xray_outbound_is_proxy(o)) continue;
    const char *tag = str_member(o, "tag");
    if (tag && strcmp(tag, "proxy") == 0) return o;
    if (!first) first = o;
  }
  return first;
}

void xray_outbound_strip_chaining(json_object *outbound) {
  if (!json_object_is_type(outbound, json_type_object)) return;
  json_object_object_del(outbound, "proxySettings");
  json_object *sockopt = obj_member(obj_member(outbound, "streamSettings"), "sockopt");
  if (json_object_is_type(sockopt, json_type_object)) json_object_object_del(sockopt, "dialerProxy");
}

int xray_outbound_validate_supported(json_object *) {
  // The completeness check belongs to the xray outbound parser, which is not
  // part of this build yet.
  feature_unavailable("xray_parser", "the xray outbound completeness check");
  return 0;
}
