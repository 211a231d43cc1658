// The DNS side of the stand-in's `run`: queries reaching a `direct` inbound
// go, per the DNS rules (`inbound` match) or `dns.final`, to `udp`, `tcp`,
// `tls` or `https` DNS servers; server names are resolved through their
// `domain_resolver` (or the route's default one). A `fakeip` server is
// accepted, but a query that reaches it gets SERVFAIL and an ERROR line: the
// stand-in hands out no FakeIP addresses. Other server types are refused
// when the configuration is loaded.
#pragma once

#include <openssl/types.h>

#include <map>
#include <memory>
#include <string>

#include "json_value.h"

using bytes = std::string;

struct dns_server {
  std::string tag, type, server, path, resolver;
  int port = 0;
};

struct dns_runtime {
  std::map<std::string, dns_server> servers;
  std::map<std::string, std::string> inbound_server;  // inbound tag -> server tag
  std::string final_server, default_resolver;
  SSL_CTX *tls = nullptr;

  dns_runtime() = default;
  dns_runtime(const dns_runtime &) = delete;
  dns_runtime &operator=(const dns_runtime &) = delete;
  ~dns_runtime();
};

// Reads the servers and rules of the merged configuration; "" or the text
// of what the stand-in does not implement.
std::string dns_runtime_load(const jvalue &config, dns_runtime &rt);
// The upstream's reply to one query arriving on `inbound`, or SERVFAIL.
bytes dns_answer(const dns_runtime &rt, const std::string &inbound, const bytes &query);
// Answers length-framed queries on an accepted TCP connection until it ends,
// then closes it.
void dns_serve_stream(const std::shared_ptr<const dns_runtime> &rt, const std::string &inbound, int client);
