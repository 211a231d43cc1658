// The DNS Recovery groups: the built-in candidates and the catalogs that
// order, normalise and tag them; and the DNS-only patch of a staged split DNS
// document with its way back to the owner's servers. Both print nothing on
// standard output; a failed check is named on standard error.
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "dns/dns_candidates.h"
#include "dns/dns_catalog.h"
#include "dns/dns_only_patch.h"
#include "dns/dns_temporary_return.h"
#include "platform/json_ptr.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr int kGroupFailed = 1;

bool report(bool ok, const char *group, const char *check) {
  if (!ok) fprintf(stderr, "%s selftest: %s\n", group, check);
  return ok;
}

// --- candidates and catalogs ------------------------------------------------

constexpr const char *kCatalogGroup = "dns_candidate_catalog";
constexpr uint32_t kMain = 0, kBootstrap = 1;

struct candidate_list {
  std::vector<dns_candidate> items = std::vector<dns_candidate>(DNS_CANDIDATE_MAX);
  size_t count = 0;
  int add(uint32_t role, const char *type, const char *server, size_t capacity = DNS_CANDIDATE_MAX) {
    return dns_candidate_add(items.data(), &count, capacity, role, type, server);
  }
  // "type:server" of the first `limit` candidates, blank-separated.
  std::string listing(size_t limit = SIZE_MAX) const {
    std::string out;
    for (size_t i = 0; i < count && i < limit; ++i)
      out += std::string(out.empty() ? "" : " ") + items[i].type + ":" + items[i].server;
    return out;
  }
};

candidate_list builtin_list(const dns_candidate_source &source, const char *type) {
  candidate_list l;
  l.count = dns_candidates_collect(source, type, l.items.data(), DNS_CANDIDATE_MAX, true);
  return l;
}

bool builtin_main_lists_hold() {
  const candidate_list main = builtin_list(DNS_SOURCE_MAIN_RECOVERY, "doh");
  const candidate_list fallback = builtin_list(DNS_SOURCE_RUNTIME_FALLBACK, "doh");
  bool same = main.count == fallback.count;
  for (size_t i = 0; same && i < main.count; ++i)
    same = strcmp(main.items[i].type, fallback.items[i].type) == 0 &&
           strcmp(main.items[i].server, fallback.items[i].server) == 0 &&
           strcmp(main.items[i].tag, fallback.items[i].tag) == 0;
  return main.listing() == "doh:dns.google doh:cloudflare-dns.com doh:dns.quad9.net" &&
         main.items[0].probe_port == DNS_CANDIDATE_MAIN_PROBE_PORT && same;
}

bool builtin_plain_list_holds() {
  candidate_list plain;
  for (const char *type : {"tcp", "udp"})
    for (size_t i = 0; i < dns_builtin_server_count(type); ++i) plain.add(kMain, type, dns_builtin_server_at(type, i));
  return plain.listing() == "tcp:8.8.8.8 tcp:1.1.1.1 tcp:9.9.9.9 udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9";
}

bool builtin_bootstrap_expansion_holds() {
  candidate_list plain, expanded;
  for (const char *server : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "77.88.8.8"}) plain.add(kBootstrap, "udp", server);
  expanded.count =
      dns_candidates_expand_bootstrap("udp", plain.items.data(), plain.count, expanded.items.data(), DNS_BOOTSTRAP_CANDIDATE_MAX);
  return expanded.count >= 8 &&
         expanded.listing(5) == "udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9 udp:77.88.8.8 tcp:8.8.8.8" &&
         expanded.items[0].probe_port == DNS_CANDIDATE_BOOTSTRAP_PROBE_PORT;
}

bool tag_of(bool main, const char *type, const char *server, std::string &out) {
  char tag[sizeof(dns_candidate::tag)] = "";
  const int ok = main ? dns_candidate_main_tag(type, server, tag) : dns_candidate_bootstrap_tag(type, server, tag);
  out = tag;
  return ok == 1;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool tags_hold() {
  std::string doh, dot, h3, udp5353, tcp5353, h3_boot, udp_boot;
  if (!tag_of(true, "doh", "dns.google", doh) || !tag_of(true, "dot", "dns.google", dot) ||
      !tag_of(true, "h3", "dns.google", h3) || !tag_of(false, "udp", "1.1.1.1:5353", udp5353) ||
      !tag_of(false, "tcp", "1.1.1.1:5353", tcp5353) || !tag_of(false, "h3", "1.1.1.1", h3_boot) ||
      !tag_of(false, "udp", "1.1.1.1", udp_boot))
    return false;
  return doh != dot && doh.find("dns-google") != std::string::npos && starts_with(h3, "dns-recovery-main-h3-") &&
         udp5353 != tcp5353 && udp5353.find("dns-recovery-bootstrap-1-1-1-1-") != std::string::npos &&
         tcp5353.find("dns-recovery-bootstrap-1-1-1-1-") != std::string::npos && h3_boot != udp_boot;
}

bool builtin_counts_hold() {
  return dns_builtin_server_count("udp") == 3 && dns_builtin_server_count("dot") == 3 &&
         dns_builtin_server_count("doq") == 1 && dns_builtin_server_count("h3") == 3 &&
         strcmp(dns_builtin_server_at("doq", 0), "dns.quad9.net") == 0 &&
         strcmp(dns_builtin_server_at("h3", 0), "dns.google") == 0 &&
         strcmp(dns_builtin_server_at("h3", 1), "cloudflare-dns.com") == 0 &&
         strcmp(dns_builtin_server_at("h3", 2), "dns.quad9.net") == 0;
}

bool bootstrap_expansion_order_holds() {
  candidate_list two, udp_first, tcp_first;
  two.add(kBootstrap, "udp", "1.1.1.1");
  two.add(kBootstrap, "udp", "8.8.8.8");
  udp_first.count = dns_candidates_expand_bootstrap("udp", two.items.data(), two.count, udp_first.items.data(), 4);
  tcp_first.count = dns_candidates_expand_bootstrap("tcp", two.items.data(), two.count, tcp_first.items.data(), 4);
  return udp_first.listing() == "udp:1.1.1.1 udp:8.8.8.8 tcp:1.1.1.1 tcp:8.8.8.8" &&
         tcp_first.listing() == "tcp:1.1.1.1 tcp:8.8.8.8 udp:1.1.1.1 udp:8.8.8.8";
}

bool catalog_order_holds() {
  candidate_list user, ordered, capped;
  // The unknown host sorts first by its text: only the catalog puts it last.
  for (const char *s : {"a-resolver.example", "dns.google", "dns.adguard-dns.com"}) user.add(kMain, "doh", s);
  const size_t refused = dns_candidates_order_by_catalog(user.items.data(), user.count, kMain, "doh",
                                                         ordered.items.data(), &ordered.count, 3);
  const size_t refused_capped = dns_candidates_order_by_catalog(user.items.data(), user.count, kMain, "doh",
                                                                capped.items.data(), &capped.count, 2);
  return refused == 0 && ordered.listing() == "doh:dns.adguard-dns.com doh:dns.google doh:a-resolver.example" &&
         refused_capped == 1 && capped.count == 2;
}

// The self-check holds for an empty catalog too: both must have recovery
// entries, the main one led by its first doh entry.
bool catalogs_self_check() {
  candidate_list main, bootstrap;
  if (dns_catalog_candidates(kMain, main.items.data(), &main.count) != 0 ||
      dns_catalog_candidates(kBootstrap, bootstrap.items.data(), &bootstrap.count) != 0)
    return false;
  return main.count > 0 && bootstrap.count > 0 && main.listing(1) == "doh:dns.adguard-dns.com" &&
         dns_catalog_self_check(kMain) == 1 && dns_catalog_self_check(kBootstrap) == 1;
}

bool duplicates_and_refusals_hold() {
  candidate_list l;
  const bool added = l.add(kMain, "doh", "dns.google", 4) == 1 && l.add(kMain, "doh", "https://dns.google/dns-query", 4) == 1 &&
                     l.add(kMain, "dot", "one.one.one.one", 4) == 1;
  const bool refused = l.add(kMain, "doh", "bad_host", 4) == 0 && l.add(kMain, "doh", "bad host", 4) == 0;
  return added && refused && l.listing() == "doh:dns.google dot:cloudflare-dns.com";
}

struct named_check {
  const char *name;
  bool (*run)();
};

constexpr named_check kCatalogChecks[] = {
    {"built-in doh lists of dns-main and the runtime fallback", builtin_main_lists_hold},
    {"built-in plain list for tcp", builtin_plain_list_holds},
    {"built-in bootstrap candidates expanded", builtin_bootstrap_expansion_holds},
    {"main and bootstrap tags", tags_hold},
    {"built-in counts per protocol", builtin_counts_hold},
    {"bootstrap expansion puts the named protocol first", bootstrap_expansion_order_holds},
    {"catalog order and capacity", catalog_order_holds},
    {"catalog self-check of both catalogs", catalogs_self_check},
    {"one candidate per server, catalog spellings normalised; invalid entries refused", duplicates_and_refusals_hold},
};

// --- DNS-only patch -----------------------------------------------------------

constexpr const char *kPatchGroup = "dns_recovery_patch";

// A split DNS document as the engine build writes it, with one main and one
// bootstrap recovery candidate beside the configured servers.
constexpr const char *kSplitDns = R"({"dns":{"servers":[
  {"tag":"dns-main","type":"https","server":"dns.example.com","path":"/dns-query","domain_resolver":"bootstrap-dns","detour":"proxy-a"},
  {"tag":"dns-main-health-direct","type":"https","server":"dns.example.com","path":"/dns-query","domain_resolver":"bootstrap-health-direct","detour":"direct-out"},
  {"tag":"bootstrap-dns","type":"udp","server":"192.0.2.53","detour":"proxy-a"},
  {"tag":"bootstrap-health-direct","type":"udp","server":"192.0.2.53","detour":"direct-out"},
  {"tag":"endpoint-dns","type":"udp","server":"192.0.2.53","detour":"direct-out"},
  {"tag":"dns-recovery-main-1","type":"tls","server":"candidate.example.net","domain_resolver":"bootstrap-dns","detour":"proxy-a"},
  {"tag":"dns-recovery-bootstrap-1","type":"udp","server":"198.51.100.53","detour":"proxy-a"},
  {"tag":"section-dns","type":"udp","server":"203.0.113.53"}],
  "rules":[{"inbound":"dns-health-in","server":"dns-main"}],"final":"dns-main","strategy":"ipv4_only"}})";

constexpr const char *kOriginalMain = "dns.example.com";
constexpr const char *kOriginalBootstrap = "192.0.2.53";
constexpr const char *kMainCandidate = "candidate.example.net";
constexpr const char *kBootstrapCandidate = "198.51.100.53";

enum class document_edit { none, drop_bootstrap_health, drop_main_health, double_main };

struct field_expectation {
  const char *tag, *key, *value;  // value nullptr: the member is absent
};

struct patch_case {
  const char *name;
  bool patch_main, patch_bootstrap, keep_originals;
  document_edit edit;
  int result;
  std::initializer_list<field_expectation> fields;
};

// The work directory of one run, removed with everything in it.
class patch_workdir {
 public:
  patch_workdir() {
    std::string templ = env_path("/tmp/kx-dns-recovery-test.XXXXXX");
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~patch_workdir() {
    if (!path_.empty()) fs_remove_tree(path_.c_str());
  }
  patch_workdir(const patch_workdir &) = delete;
  patch_workdir &operator=(const patch_workdir &) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

json_object *servers_of(json_object *doc) { return json_member(json_member(doc, "dns"), "servers"); }

json_object *server_tagged(json_object *doc, const char *tag) {
  json_object *servers = servers_of(doc);
  for (size_t i = 0; servers && i < json_object_array_length(servers); ++i) {
    json_object *s = json_object_array_get_idx(servers, i);
    const char *t = json_get_string(s, "tag");
    if (t && strcmp(t, tag) == 0) return s;
  }
  return nullptr;
}

void remove_tag(json_object *doc, const char *tag) {
  json_object *servers = servers_of(doc);
  for (size_t i = 0; servers && i < json_object_array_length(servers); ++i) {
    const char *t = json_get_string(json_object_array_get_idx(servers, i), "tag");
    if (t && strcmp(t, tag) == 0) {
      json_object_array_del_idx(servers, i, 1);
      return;
    }
  }
}

json_ptr fixture_document(document_edit edit) {
  json_ptr doc = json_parse_strict(kSplitDns);
  if (!doc) return doc;
  if (edit == document_edit::drop_bootstrap_health) remove_tag(doc.get(), "bootstrap-health-direct");
  if (edit == document_edit::drop_main_health) remove_tag(doc.get(), "dns-main-health-direct");
  if (edit == document_edit::double_main)
    json_object_array_add(servers_of(doc.get()), dns_server_copy_with_tag(server_tagged(doc.get(), "dns-main"), "dns-main"));
  return doc;
}

bool fields_hold(json_object *doc, std::span<const field_expectation> fields) {
  for (const field_expectation &f : fields) {
    json_object *s = server_tagged(doc, f.tag);
    const char *seen = s ? json_get_string(s, f.key) : nullptr;
    if (!s || (f.value ? !seen || strcmp(seen, f.value) != 0 : seen != nullptr)) {
      fprintf(stderr, "%s selftest: %s.%s is %s\n", kPatchGroup, f.tag, f.key, seen ? seen : "(absent)");
      return false;
    }
  }
  return true;
}

// What the patch never touches: the rule, the final server and the strategy.
bool frame_unchanged(json_object *doc) {
  json_object *dns = json_member(doc, "dns");
  const char *final_server = json_get_string(dns, "final");
  const char *strategy = json_get_string(dns, "strategy");
  json_object *rules = json_member(dns, "rules");
  json_object *section = server_tagged(doc, "section-dns");
  const char *section_server = section ? json_get_string(section, "server") : nullptr;
  return final_server && strcmp(final_server, "dns-main") == 0 && strategy && strcmp(strategy, "ipv4_only") == 0 &&
         rules && json_object_array_length(rules) >= 1 && section_server && strcmp(section_server, "203.0.113.53") == 0;
}

bool patch_case_holds(const patch_workdir &dir, const patch_case &c) {
  const std::string live = dir.file("10-dns.json"), staged = dir.file("10-dns.staged.json");
  json_ptr doc = fixture_document(c.edit);
  if (!doc || file_write_text(live.c_str(), json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN)) != 0)
    return false;
  unlink(staged.c_str());
  dns_only_patch_request request;
  request.main_type = "dot";
  request.patch_main = c.patch_main;
  request.patch_bootstrap = c.patch_bootstrap;
  request.keep_originals = c.keep_originals;
  request.main_tag = "dns-recovery-main-1";
  request.bootstrap_tag = "dns-recovery-bootstrap-1";
  if (dns_only_patch_build(live.c_str(), staged.c_str(), request) != c.result) return false;
  if (c.result != 0) return !file_exists(staged.c_str());
  std::optional<std::string> text = file_read_all(staged.c_str());
  json_ptr patched = text ? json_parse_strict(*text) : json_ptr();
  return patched && fields_hold(patched.get(), c.fields) && frame_unchanged(patched.get());
}

constexpr patch_case kPatchCases[] = {
    {"main with a tls candidate",
     true, false, false, document_edit::none, 0,
     {{"dns-main", "type", "tls"},
      {"dns-main", "server", kMainCandidate},
      {"dns-main", "domain_resolver", "bootstrap-dns"},
      {"dns-main", "detour", "proxy-a"},
      {"dns-main", "path", nullptr},
      {"dns-main-health-direct", "server", kMainCandidate},
      {"dns-main-health-direct", "domain_resolver", "bootstrap-health-direct"},
      {"dns-main-health-direct", "detour", "direct-out"},
      {"bootstrap-dns", "server", kOriginalBootstrap}}},
    {"main keeping the originals",
     true, false, true, document_edit::none, 0,
     {{"dns-main", "server", kMainCandidate},
      {"dns-original-main", "server", kOriginalMain},
      {"dns-original-main", "domain_resolver", "dns-original-bootstrap"},
      {"dns-original-main", "detour", "proxy-a"},
      {"dns-original-bootstrap", "server", kOriginalBootstrap},
      {"dns-original-bootstrap", "domain_resolver", nullptr},
      {"dns-original-bootstrap", "detour", "proxy-a"}}},
    {"bootstrap with a udp candidate",
     false, true, false, document_edit::none, 0,
     {{"bootstrap-dns", "server", kBootstrapCandidate},
      {"bootstrap-health-direct", "server", kBootstrapCandidate},
      {"bootstrap-health-direct", "detour", "direct-out"},
      {"endpoint-dns", "server", kBootstrapCandidate},
      {"endpoint-dns", "detour", "direct-out"},
      {"dns-main", "server", kOriginalMain}}},
    {"main without a bootstrap health copy",
     true, false, false, document_edit::drop_bootstrap_health, 0,
     {{"bootstrap-health-direct", "server", kOriginalBootstrap},
      {"bootstrap-health-direct", "domain_resolver", nullptr},
      {"bootstrap-health-direct", "detour", "direct-out"}}},
    {"two servers tagged dns-main", true, false, false, document_edit::double_main, -1, {}},
    {"no dns-main health copy", true, false, false, document_edit::drop_main_health, -1, {}},
};

// The return document restores the owner's servers from the kept originals.
bool return_document_holds(const patch_workdir &dir) {
  const std::string live = dir.file("10-dns.json"), patched = dir.file("10-dns.patched.json"),
                    back = dir.file("10-dns.return.json");
  json_ptr doc = fixture_document(document_edit::none);
  dns_only_patch_request request;
  request.main_type = "dot";
  request.patch_main = request.patch_bootstrap = request.keep_originals = true;
  request.main_tag = "dns-recovery-main-1";
  request.bootstrap_tag = "dns-recovery-bootstrap-1";
  if (!doc || file_write_text(live.c_str(), json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN)) != 0 ||
      dns_only_patch_build(live.c_str(), patched.c_str(), request) != 0)
    return false;
  const std::vector<field_expectation> both = {
      {"dns-main", "server", kOriginalMain},
      {"dns-main", "domain_resolver", "bootstrap-dns"},
      {"dns-main-health-direct", "server", kOriginalMain},
      {"dns-main-health-direct", "domain_resolver", "bootstrap-health-direct"},
      {"bootstrap-dns", "server", kOriginalBootstrap},
      {"endpoint-dns", "server", kOriginalBootstrap},
  };
  const std::vector<field_expectation> bootstrap_only = {
      {"dns-main", "server", kMainCandidate},
      {"bootstrap-dns", "server", kOriginalBootstrap},
  };
  for (const auto &[main_present, fields] : {std::pair{true, both}, std::pair{false, bootstrap_only}}) {
    if (dns_return_build_document(patched.c_str(), back.c_str(), main_present, true) != 0) return false;
    std::optional<std::string> text = file_read_all(back.c_str());
    json_ptr returned = text ? json_parse_strict(*text) : json_ptr();
    if (!returned || !fields_hold(returned.get(), fields)) return false;
  }
  return true;
}

}  // namespace

int selftests_dns_candidate_catalog() {
  // One look at the catalog files for the whole group: every check sees the
  // same catalogs.
  dns_catalog_batch batch;
  bool ok = true;
  for (const named_check &check : kCatalogChecks) ok = report(check.run(), kCatalogGroup, check.name) && ok;
  return ok ? 0 : kGroupFailed;
}

int selftests_dns_recovery_patch() {
  patch_workdir dir;
  if (!report(dir.ok(), kPatchGroup, "work directory")) return kGroupFailed;
  bool ok = true;
  for (const patch_case &c : kPatchCases) ok = report(patch_case_holds(dir, c), kPatchGroup, c.name) && ok;
  ok = report(return_document_holds(dir), kPatchGroup, "return document restores the originals") && ok;
  return ok ? 0 : kGroupFailed;
}
