// What the installed sing-box can carry, asked of the binary itself: one
// "sing-box check" of a one-outbound configuration per optional feature,
// answered once per binary identity (an unknown answer is retried after 15 s).
#pragma once

#include "engine/binary_identity.h"
#include "proxy/canonical_proxy.h"
#include "proxy/proxy_caps.h"

#include <cstdint>
#include <string>
#include <vector>

struct RuntimeProbeEntry {
  int32_t result = 0;  // 1 supported, 0 unsupported, -1 unknown
  BinaryIdentity identity;
  int64_t expiry = 0;  // seconds since the epoch; bounds an unknown result
};

// Measures the sing-box set. Only xhttp_extra_supported depends on the proxy
// (given or not).
void proxy_caps_probe_singbox(const CanonicalProxy *model, EngineCapabilitySet *caps);
// 1 when the installed sing-box accepts the document. Callers hold the probe
// mutex (the per-feature probes take it themselves).
int proxy_runtime_support_probe(RuntimeProbeEntry *entry, const char *file_template, const char *document);
// The Sudoku probe under the probe mutex.
int proxy_runtime_support_probe_sudoku();
// 1 when the entry answers for this binary identity at `now` without probing.
int proxy_runtime_support_cached(const RuntimeProbeEntry *entry, const BinaryIdentity &identity, int64_t now,
                                 int *answer);
void proxy_runtime_support_stamp(RuntimeProbeEntry *entry, const BinaryIdentity &identity);

// Configuration members an upstream sing-box does not decode, which only
// builds with extra tags accept: emitted only where the installed binary
// takes them.
enum singbox_member : int {
  SINGBOX_MEMBER_DNS_OPTIMISTIC = 0,       // dns.optimistic
  SINGBOX_MEMBER_DNS_FALLBACK_SERVER = 1,  // DNS servers of type "fallback"
  SINGBOX_MEMBER_CACHE_STORE_DNS = 2,      // experimental.cache_file.store_dns
  SINGBOX_MEMBER_ROUTE_TLS_SPOOF = 3,      // route actions' tls_spoof / tls_spoof_method
  SINGBOX_MEMBER_DNS_EVALUATE = 4,         // the DNS rule action "evaluate" (with match_response)
  SINGBOX_MEMBER_TPROXY_UDP_NAT = 5,       // tproxy inbounds' udp_mapping / udp_filtering / udp_nat_max
  SINGBOX_MEMBER_COUNT = 6,
};
// 1 when the installed sing-box accepts the member (asked once per binary
// identity, under the probe mutex), else 0.
int singbox_runtime_accepts(int member);

// The definite answers (supported or not, never unknown) of every probe,
// with the binary they were taken from, as kept between daemon runs. A probe
// is named by its file template and its whole document, so a probe whose
// document changed is asked again.
struct RuntimeProbeAnswer {
  std::string file_template;
  std::string document;
  int32_t result = 0;  // 1 or 0
};
struct RuntimeProbeImage {
  std::string path;
  BinaryIdentity identity;
  std::vector<RuntimeProbeAnswer> answers;
  std::string version;  // what the binary reported; empty when not known
};
// The answers taken from the binary installed now; an empty path when there
// is none.
RuntimeProbeImage runtime_probes_snapshot();
// When the installed binary is the image's (same path and identity), the
// probes named in the image take its answers: their number, else 0.
int runtime_probes_restore(const RuntimeProbeImage &image);
// The version the binary at `path` reports, asked through `ask` (1 and the
// version, else 0) once per binary identity: an answer of 0 is not kept.
using singbox_version_ask_fn = int (*)(const std::string &path, std::string &out);
int singbox_runtime_version(const std::string &path, std::string &out, singbox_version_ask_fn ask);
// Called, outside the probe mutex, after a probe took a definite answer it did
// not have, or a version was read; nullptr removes it.
using runtime_probes_answer_fn = void (*)();
void runtime_probes_set_answer_hook(runtime_probes_answer_fn fn);
