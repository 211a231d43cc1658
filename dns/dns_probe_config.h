// The configuration of a temporary DNS probe engine: DNS servers under test,
// each behind its own direct inbound on a loopback listener with a rule that
// routes the inbound's queries to it, a direct outbound and nothing else.
// The DNS benchmark and the bootstrap probe build theirs with it.
#pragma once

#include <json-c/json.h>

#include <string>

#include "platform/json_ptr.h"

struct dns_probe_config {
  json_ptr root;
  json_object *servers = nullptr;
  json_object *rules = nullptr;
  json_object *inbounds = nullptr;
  json_ptr inbound_tags;  // the hijack rule's list, until finished
  json_object *route_rules = nullptr;
};

// log level "error", dns {final, strategy "ipv4_only", cache off}, the
// direct outbound "direct-out" (routing mark 0x20000) and the route block
// (final "direct-out", default domain resolver).
dns_probe_config dns_probe_config_init(const std::string &final_tag, const std::string &default_resolver);
// One server (the type's sing-box server from the text, the catalog of the
// role giving encrypted endpoints), its direct inbound on listen:port and
// the rule that sends the inbound's queries to it; false when the server
// text does not parse for the type.
bool dns_probe_add_listener(dns_probe_config &config, int catalog_role, const char *type, const char *server,
                            const std::string &server_tag, const char *resolver, const std::string &inbound_tag,
                            const char *listen, int port);
// The route rule that hijacks every added inbound's DNS; the document.
json_ptr dns_probe_config_finish(dns_probe_config &config);
