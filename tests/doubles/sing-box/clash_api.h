// The stand-in's Clash API (experimental.clash_api.external_controller):
// GET /version, /proxies, /proxies/{name}, /proxies/{name}/delay, /group,
// /group/{name}, /group/{name}/delay, PUT /proxies/{name} (selector
// choice), GET and DELETE /connections (all, or /connections/{id}) over the
// relays of connection_registry.h, and the one-line-a-second streams
// /traffic and /memory, with the bearer `secret` when one is set (401
// otherwise). Proxies come from the configuration's
// outbounds and endpoints; a delay is the time of a real TCP connect to the
// outbound's server (a group uses its current member). Other paths answer
// 404 and are logged as not implemented.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json_value.h"

struct clash_proxy {
  std::string tag, type, server;
  int port = 0;
  std::vector<std::string> members;  // selector / urltest
  std::string now;
  std::string history;  // the last delay result as a JSON object, or ""
};

struct clash_state {
  std::string controller;  // "host:port", "" for none
  std::string secret;
  std::string default_outbound;
  std::mutex mutex;  // guards the proxies' `now` and `history`
  std::vector<clash_proxy> proxies;
};

// Reads the controller, secret and proxies of the merged configuration.
void clash_api_load(const jvalue &config, clash_state &state);
// Answers one HTTP request on the accepted connection and closes it.
void serve_clash_connection(int client, const std::shared_ptr<clash_state> &state);
