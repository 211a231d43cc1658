// The sing-box capability probes and their per-binary cache.
#include "engine/runtime_probes.h"

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/singbox_binary.h"
#include "core/string_utils.h"
#include "core/uci_access.h"
#include "proxy/xhttp_extra.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int64_t UNKNOWN_RETRY_SECONDS = 15;

std::mutex g_probe_mutex;
std::atomic<runtime_probes_answer_fn> g_answer_hook{nullptr};

// The version the binary reported, for the binary that reported it.
struct VersionFact {
  std::string path;
  BinaryIdentity identity;
  std::string text;  // empty: not known
};
VersionFact g_version;  // under the probe mutex

struct Probe {
  const char *file_template;  // below /tmp
  const char *document;
};

// Every probe of this file is a row of one constant table with its entry at
// the same index: the answers kept between runs cover a row added to it
// without further wiring.
enum : size_t {
  PROBE_XHTTP,
  PROBE_MKCP,
  PROBE_TUIC,
  PROBE_MIERU,
  PROBE_MIERU_PATTERN,
  PROBE_SNELL,
  PROBE_SUDOKU,
  PROBE_HY2_REALM,
  PROBE_VLESS_ENCRYPTION,
  PROBE_HY2_CHROME_PARROT,
  PROBE_MEMBERS,  // one row per sing-box member, in member order
  PROBE_COUNT = PROBE_MEMBERS + SINGBOX_MEMBER_COUNT,
};

#define KX_PROBE_HEAD R"({"outbounds":[{)"
#define KX_PROBE_SERVER R"("server":"127.0.0.1","server_port":443,)"
#define KX_PROBE_NIL_UUID R"("uuid":"00000000-0000-0000-0000-000000000000")"

constexpr Probe kProbes[] = {
    // PROBE_XHTTP
    {"/tmp/kx-xhttp-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"vless","tag":"probe-xhttp",)" KX_PROBE_SERVER KX_PROBE_NIL_UUID
     R"(,"transport":{"type":"xhttp","path":"/","mode":"auto","x_padding_bytes":"100-1000"}}]})" "\n"},
    // PROBE_MKCP
    {"/tmp/kx-mkcp-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"vless","tag":"probe-kcp",)" KX_PROBE_SERVER KX_PROBE_NIL_UUID
     R"(,"transport":{"type":"mkcp","header_type":"none"}}]})" "\n"},
    // PROBE_TUIC
    {"/tmp/kx-tuic-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"tuic","tag":"probe",)" KX_PROBE_SERVER KX_PROBE_NIL_UUID
     R"(,"password":"probe","tls":{"enabled":true,"insecure":true}}]})" "\n"},
    // PROBE_MIERU
    {"/tmp/kx-mieru-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"mieru","tag":"probe",)" KX_PROBE_SERVER
     R"("transport":"TCP","username":"probe","password":"probe"}]})" "\n"},
    // PROBE_MIERU_PATTERN
    {"/tmp/kx-mieru-pattern-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"mieru","tag":"probe",)" KX_PROBE_SERVER
     R"("transport":"TCP","username":"probe","password":"probe","traffic_pattern":"GgQIARAK"}]})" "\n"},
    // PROBE_SNELL
    {"/tmp/kx-snell-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"snell","tag":"probe",)" KX_PROBE_SERVER
     R"("psk":"probe","version":4,"network":["tcp"]}]})" "\n"},
    // PROBE_SUDOKU
    {"/tmp/kx-sudoku-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"sudoku","tag":"probe",)" KX_PROBE_SERVER R"("key":"probe"}]})" "\n"},
#define KX_PROBE_QUIC_TLS R"("tls":{"enabled":true,"insecure":true})"
    // PROBE_HY2_REALM
    {"/tmp/kx-hy2-realm-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"hysteria2","tag":"probe","password":"probe",)"
     R"("realm":{"server_url":"https://127.0.0.1:443","token":"probe","realm_id":"probe"},)"
     KX_PROBE_QUIC_TLS "}]}\n"},
    // PROBE_VLESS_ENCRYPTION
    {"/tmp/kx-vless-encryption-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"vless","tag":"probe",)" KX_PROBE_SERVER KX_PROBE_NIL_UUID
     R"(,"encryption":"mlkem768x25519plus.native.0rtt.jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}]})" "\n"},
    // PROBE_HY2_CHROME_PARROT
    {"/tmp/kx-hy2-parrot-probe-XXXXXX.json",
     KX_PROBE_HEAD R"("type":"hysteria2","tag":"probe",)" KX_PROBE_SERVER
     R"("password":"probe","disable_chrome_parrot":true,)" KX_PROBE_QUIC_TLS "}]}\n"},
    // PROBE_MEMBERS + member
    {"/tmp/kx-dns-optimistic-probe-XXXXXX.json", R"({"dns":{"optimistic":true}})" "\n"},
    {"/tmp/kx-dns-fallback-probe-XXXXXX.json",
     R"({"dns":{"servers":[{"type":"local","tag":"probe-a"},)"
     R"({"type":"fallback","tag":"probe","servers":["probe-a"],"strategy":"sequential","timeout":"5s"}]}})" "\n"},
    {"/tmp/kx-store-dns-probe-XXXXXX.json", R"({"experimental":{"cache_file":{"enabled":true,"store_dns":true}}})" "\n"},
    {"/tmp/kx-tls-spoof-probe-XXXXXX.json",
     R"({"outbounds":[{"type":"direct","tag":"probe"}],"route":{"rules":[{"domain":"probe.invalid",)"
     R"("action":"route","outbound":"probe","tls_spoof":"probe.invalid","tls_spoof_method":"wrong-sequence"}]}})" "\n"},
    {"/tmp/kx-dns-evaluate-probe-XXXXXX.json",
     R"({"dns":{"servers":[{"type":"local","tag":"probe"}],"rules":[)"
     R"({"domain":"probe.invalid","action":"evaluate","server":"probe"},)"
     R"({"match_response":true,"ip_cidr":"192.0.2.0/24","action":"route","server":"probe"}]}})" "\n"},
    {"/tmp/kx-tproxy-udp-nat-probe-XXXXXX.json",
     R"({"inbounds":[{"type":"tproxy","tag":"probe","listen":"127.0.0.1","listen_port":2154,)"
     R"("udp_mapping":"address_dependent","udp_filtering":"address_dependent","udp_nat_max":1}]})" "\n"},
};
static_assert(sizeof kProbes / sizeof kProbes[0] == PROBE_COUNT);
RuntimeProbeEntry g_entries[PROBE_COUNT];  // under the probe mutex

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int check_timeout_seconds() {
  return kx_uci_get_int_logged("engine", "singbox_transport_check_timeout", 10, 3, 60, "proxy_runtime_support");
}

}  // namespace

int proxy_runtime_support_cached(const RuntimeProbeEntry *entry, const BinaryIdentity &identity, int64_t now,
                                 int *answer) {
  if (!entry || !(entry->identity == identity)) return 0;
  if (entry->result == 1 || entry->result == 0) {
    if (answer) *answer = entry->result;
    return 1;
  }
  if (entry->result == -1 && now < entry->expiry) {
    if (answer) *answer = 0;
    return 1;
  }
  return 0;
}

void proxy_runtime_support_stamp(RuntimeProbeEntry *entry, const BinaryIdentity &identity) {
  if (entry) entry->identity = identity;
}

namespace {

// The binary as one measurement sees it: resolved once, so a measurement of
// seven probes costs one PATH search and one stat.
struct ProbeBinary {
  bool present = false;
  std::string path;
  BinaryIdentity identity;
};

ProbeBinary probe_binary_resolve() {
  ProbeBinary b;
  b.present = singbox_binary_path(b.path) && binary_identity_read(b.path, &b.identity);
  return b;
}

int probe_run(RuntimeProbeEntry *entry, const char *file_template, const char *document, const ProbeBinary &binary) {
  const int64_t now = env_wall_time();
  if (!binary.present) {
    *entry = RuntimeProbeEntry{};
    entry->result = -1;
    return 0;
  }
  int answer = 0;
  if (proxy_runtime_support_cached(entry, binary.identity, now, &answer)) return answer;

  std::string path = env_path(file_template);
  const int64_t expiry = now + UNKNOWN_RETRY_SECONDS;
  int fd = mkstemps(path.data(), 5);
  bool written = fd >= 0 && write_all(fd, document, std::strlen(document));
  if (fd >= 0 && close(fd) != 0) written = false;
  proxy_runtime_support_stamp(entry, binary.identity);
  if (!written) {
    if (fd >= 0) unlink(path.c_str());
    entry->result = -1;
    entry->expiry = expiry;
    return 0;
  }
  std::string script = shell_quote(binary.path) + " check -c " + shell_quote(path) + " >/dev/null 2>&1";
  int status = bash_executor_run_timeout(script.c_str(), check_timeout_seconds());
  unlink(path.c_str());
  if (status == 0) {
    entry->result = 1;
  } else if (status == 1) {
    entry->result = 0;
  } else {
    entry->result = -1;
    entry->expiry = expiry;
  }
  return entry->result == 1;
}

bool definite(const RuntimeProbeEntry &entry) { return entry.result == 1 || entry.result == 0; }

// A definite answer the entry did not hold before.
bool newly_answered(const RuntimeProbeEntry &before, const RuntimeProbeEntry &after) {
  return definite(after) && !(before.result == after.result && before.identity == after.identity);
}

void answered_hook() {
  if (runtime_probes_answer_fn hook = g_answer_hook.load()) hook();
}

bool probe_locked(size_t row, const ProbeBinary &binary) {
  bool supported = false;
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    RuntimeProbeEntry &entry = g_entries[row];
    const RuntimeProbeEntry before = entry;
    supported = probe_run(&entry, kProbes[row].file_template, kProbes[row].document, binary) == 1;
    answered = newly_answered(before, entry);
  }
  if (answered) answered_hook();
  return supported;
}

// The document as one line of the kept answers: without its final newline.
std::string document_line(const char *document) {
  std::string line = document;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

int proxy_runtime_support_probe(RuntimeProbeEntry *entry, const char *file_template, const char *document) {
  if (!entry || !file_template || !document) return 0;
  return probe_run(entry, file_template, document, probe_binary_resolve());
}

int singbox_runtime_accepts(int member) {
  if (member < 0 || member >= SINGBOX_MEMBER_COUNT) return 0;
  return probe_locked(PROBE_MEMBERS + member, probe_binary_resolve()) ? 1 : 0;
}

int proxy_runtime_support_probe_sudoku() { return probe_locked(PROBE_SUDOKU, probe_binary_resolve()) ? 1 : 0; }

void proxy_caps_probe_singbox(const CanonicalProxy *model, EngineCapabilitySet *caps) {
  if (!caps) return;
  *caps = EngineCapabilitySet{};
  caps->engine = ENGINE_CAPS_SINGBOX;
  const ProbeBinary binary = probe_binary_resolve();
  caps->native_xhttp = probe_locked(PROBE_XHTTP, binary);
  caps->native_mkcp = probe_locked(PROBE_MKCP, binary);
  caps->native_tuic = probe_locked(PROBE_TUIC, binary);
  caps->native_mieru = probe_locked(PROBE_MIERU, binary);
  caps->mieru_traffic_pattern = caps->native_mieru && probe_locked(PROBE_MIERU_PATTERN, binary);
  caps->native_snell = probe_locked(PROBE_SNELL, binary);
  caps->native_sudoku = probe_locked(PROBE_SUDOKU, binary);
  caps->native_hysteria2_realm = probe_locked(PROBE_HY2_REALM, binary);
  caps->native_vless_encryption = probe_locked(PROBE_VLESS_ENCRYPTION, binary);
  caps->hysteria2_chrome_parrot = probe_locked(PROBE_HY2_CHROME_PARROT, binary);
  caps->xhttp_extra_supported = 1;
  const ProxyConfig *r = model ? model->config.get() : nullptr;
  if (r && r->transport.value == "xhttp" && (!r->xhttp->mode.value.empty() || !r->xhttp->extra.value.empty()))
    caps->xhttp_extra_supported = xhttp_extra_supported(r, true) ? 1 : 0;
}

RuntimeProbeImage runtime_probes_snapshot() {
  RuntimeProbeImage image;
  const ProbeBinary binary = probe_binary_resolve();
  if (!binary.present) return image;
  image.path = binary.path;
  image.identity = binary.identity;
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  // Last row first, the order the answers file has always had.
  for (size_t i = PROBE_COUNT; i-- > 0;) {
    const RuntimeProbeEntry &entry = g_entries[i];
    if (definite(entry) && entry.identity == binary.identity)
      image.answers.push_back({kProbes[i].file_template, document_line(kProbes[i].document), entry.result});
  }
  if (g_version.path == binary.path && g_version.identity == binary.identity) image.version = g_version.text;
  return image;
}

int runtime_probes_restore(const RuntimeProbeImage &image) {
  const ProbeBinary binary = probe_binary_resolve();
  if (!binary.present || binary.path != image.path || !(binary.identity == image.identity)) return 0;
  int restored = 0;
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  if (!image.version.empty()) {
    g_version = VersionFact{image.path, image.identity, image.version};
    ++restored;
  }
  for (const RuntimeProbeAnswer &answer : image.answers) {
    if (answer.result != 1 && answer.result != 0) continue;
    for (size_t i = 0; i < PROBE_COUNT; ++i) {
      if (answer.file_template != kProbes[i].file_template || answer.document != document_line(kProbes[i].document))
        continue;
      RuntimeProbeEntry &entry = g_entries[i];
      entry = RuntimeProbeEntry{};
      entry.result = answer.result;
      entry.identity = image.identity;
      ++restored;
      break;
    }
  }
  return restored;
}

int singbox_runtime_version(const std::string &path, std::string &out, singbox_version_ask_fn ask) {
  out.clear();
  if (!ask) return 0;
  BinaryIdentity identity;
  if (!binary_identity_read(path, &identity)) return ask(path, out);
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    if (!g_version.text.empty() && g_version.path == path && g_version.identity == identity) {
      out = g_version.text;
      return 1;
    }
  }
  if (ask(path, out) != 1 || out.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_version = VersionFact{path, identity, out};
  }
  answered_hook();
  return 1;
}

void runtime_probes_set_answer_hook(runtime_probes_answer_fn fn) { g_answer_hook.store(fn); }
