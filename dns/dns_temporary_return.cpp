// Temporary DNS recovery's way back (see dns_temporary_return.h). The
// return run itself is not part of this build yet.
#include "dns/dns_temporary_return.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/unavailable.h"
#include "dns/dns_applied_runtime.h"

int dns_live_tproxy_port(int *port) {
  std::optional<std::string> text = file_read_all(env_path(std::string(DNS_LIVE_CONFIG_DIR) + "/20-inbounds.json").c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : json_ptr();
  json_object *inbounds = json_member(doc.get(), "inbounds");
  if (!inbounds || !json_object_is_type(inbounds, json_type_array)) return 0;
  int found = 0, value = 0;
  for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
    json_object *inbound = json_object_array_get_idx(inbounds, i);
    const char *tag = json_get_string(inbound, "tag");
    if (!tag || strcmp(tag, "tproxy-in") != 0) continue;
    ++found;
    json_object *p = json_member(inbound, "listen_port");
    value = p && json_object_is_type(p, json_type_int) ? json_object_get_int(p) : 0;
  }
  if (found != 1 || value < 1 || value > 65535) return 0;
  if (port) *port = value;
  return 1;
}

int dns_recovery_return_run() {
  feature_unavailable("dns_recovery", "the return to the configured DNS profile");
  return -1;
}
