// The bootstrap carrier: a temporary sing-box offering a mixed proxy on
// 127.0.0.2:<port> whose traffic leaves through one target section, so the
// daemon's own requests get out while direct access is blocked. Beside a
// running main sing-box it copies that engine's outbounds of the section
// ("live", bootstrap_carrier_live.h), else it is built from the section
// records ("cold"); then validated, launched, waited for, and held back by a
// readiness gate until a member of the target's URL-test group really
// carries traffic. The carrier jobs (bootstrap_jobs.h) start it.
#pragma once

#include <json-c/json.h>

#include <functional>
#include <memory>
#include <string>

#include "config/apply_build.h"
#include "core/http_client.h"

struct config_record;
struct section_record;
struct singbox_dns_profile;

constexpr const char *BOOTSTRAP_CARRIER_LISTEN = "127.0.0.2";
constexpr int BOOTSTRAP_CARRIER_CLASH_PORT = 20003;

// 0 started and ready; -1 build, validation, launch or port failure
// (nothing keeps running); -2 the process ran but the readiness gate failed
// or a shutdown came during it (the carrier is stopped).
//
// `config` is the caller's private record for this start: it supplies the
// engine settings and the sections the target's DNS depends on, and a cold
// build narrows it to the target and those dependencies (their proxies
// parsed, their helper files staged privately). `target` is a record of it,
// or one the caller owns otherwise (the whitelist carrier's section, which a
// cold build copies into the narrowed record and leaves untouched). Without
// a profile the target's own is resolved.
int bootstrap_backend_start_carrier(config_record *config, apply_build &build, const section_record *target,
                                    section_build &target_build, const singbox_dns_profile *profile, int port);

// The probe of one route through the carrier: an HTTP GET of the URL
// through the carrier's HTTP proxy; 0 when it passed.
using bootstrap_route_probe_fn =
    std::function<int(int port, const std::string &url, int timeout_s, http_error_info_t *error)>;

// What the readiness gate of a configuration watches.
struct bootstrap_readiness_target {
  bool found = false;
  bool ordered = false;  // the route group is a selector without a URL-test member
  int clash_port = BOOTSTRAP_CARRIER_CLASH_PORT;
  std::string route_tag, group_tag, probe_url;
};
// 1 when the document's route ends in a URL-test group (or a selector
// over members) the gate can watch.
int bootstrap_find_readiness_group(json_object *document, const config_record *config,
                                   bootstrap_readiness_target *out);

// The gate's first step: the route the carrier holds now, probed once with
// `probe` through 127.0.0.2:<port>. 1 when it passed (the group needs no
// refresh), 0 when not (logged with what the probe reported).
int bootstrap_backend_probe_current_route(int port, const bootstrap_readiness_target &target, const char *label,
                                          const bootstrap_route_probe_fn &probe);
// The readiness gate of a running carrier: its current route probed first;
// else the URL-test group re-tested through the carrier's controller on
// 127.0.0.2:<target.clash_port> within its refresh budget (an in-flight
// test waited out), then a selected member must hold through one probe
// within `bootstrap_readiness_timeout`. 0 ready; -2 not ready or shut down.
int bootstrap_readiness_gate(const config_record *config, const bootstrap_readiness_target &target,
                             const std::string &secret, int port, const char *label, bool whitelist);
// The first member whose delay in `delays` is 0 or more; "" when none.
std::string bootstrap_first_responsive_member(json_object *members, json_object *delays);

// The most telling line of a carrier's stderr log (at most 223 characters);
// false when the file is missing or has no non-empty line.
bool bootstrap_carrier_stderr_summary(const char *path, std::string *out);

// The route probe the gate uses in place of the HTTP GET (none: the GET);
// tests replace it.
void bootstrap_carrier_set_probe(bootstrap_route_probe_fn probe);
