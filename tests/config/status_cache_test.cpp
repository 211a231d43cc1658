// The status document built from hand-made records, saved and read back as
// the readers see it: its keys, what never enters it, and its file rules.
#include "config/apply_build.h"
#include "config/status_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "components/openflux_profile.h"
#include "config_test_env.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/uci_access.h"
#include "json_test_util.h"
#include "log_capture.h"

namespace {

using config_test::ConfigTest;
using config_test::section_named;

constexpr const char kPassword[] = "s3cr3t-Passw0rd";
constexpr const char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char kToken[] = "tok-9f8e7d6c5b4a";

ProxyConfigPtr proxy(proxy_type_t type, const char *name, const char *server, int port, const char *transport = "") {
  ProxyConfigPtr p = proxy_config_new();
  p->type = type;
  p->name = name;
  p->server = server;
  p->port = port;
  p->transport.value = transport;
  return p;
}

config_list array_of(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

class StatusCacheTest : public ConfigTest {
 protected:
  std::string path;
  void SetUp() override {
    ConfigTest::SetUp();
    std::filesystem::create_directories(tree.root + "/tmp/kestrelix");
    path = status_cache_path();
  }
  void TearDown() override {
    status_cache_set_path(nullptr);
    status_cache_reset();
    status_cache_save();
    ConfigTest::TearDown();
  }
  std::string file() { return slurp(path); }
  json_ptr saved() { return json_ptr(json_tokener_parse(file().c_str())); }
};

// A proxy section with credentials, a subscription section whose URL holds a
// token, a VPN section and a block section: the file holds what each applied
// and built, and none of the secrets.
TEST_F(StatusCacheTest, DocumentFromConfigurationHasItsKeysAndNoSecret) {
  kestrelix("config section 'web'\n\toption connection_type 'proxy'\n\toption proxy_string 'vless://" +
            std::string(kUuid) + "@vpn.example.net:443'\n");
  config_record config;
  config.testing_url = "http://probe.example/204";
  config.configured_excluded_domains = array_of({"a.example"});
  config.invalid_sections_skipped = array_of({"broken"});

  section_record_ptr web = section_named("web");
  section_build web_build;
  web->proxy_config_type = "url";
  web->proxy_string = std::string("vless://") + kUuid + "@vpn.example.net:443?type=ws";
  web->uuid = kUuid;
  web->password = kPassword;
  web_build.main_proxy_record = proxy(PROXY_TYPE_VLESS, "Frankfurt", "vpn.example.net", 443, "ws");
  web_build.main_proxy_record->uuid = kUuid;
  web_build.main_proxy_record->password = kPassword;
  web->failover_enabled = true;
  web_build.failover_enabled = true;
  web->failover_type = "vpn";
  web->failover_interface = "wg0";
  web->failover_check_interval = 0;
  web->dscp_enabled = true;
  web->dscp_value = 46;
  web->desync_bypass = false;
  web_build.outbound_tag = "web__section";

  section_record_ptr subs = section_named("subs");
  section_build subs_build;
  subs->proxy_config_type = "subscription";
  subs->subscription_url = array_of({"https://sub.example.com/api/v1/client/subscribe?token=tok-9f8e7d6c5b4a"});
  subs_build.subscription_name = "Provider";
  subs_build.subscription_total_bytes_set = true;
  subs_build.subscription_total_bytes = 5000000000ULL;
  subs_build.parsed_proxies.push_back(proxy(PROXY_TYPE_TROJAN, "", "tr.example.org", 8443));
  subs_build.parsed_proxies.back()->password = kPassword;
  subs_build.subscription_extra_links_skipped = 2;
  subs_build.runtime_disabled = true;
  subs_build.runtime_disabled_reason = "lists unavailable";

  section_record_ptr vpn = section_named("office", SECTION_TYPE_VPN);
  vpn->interface = "wg1";
  vpn->extra_vpn_interfaces_enabled = true;
  vpn->extra_vpn_interfaces = array_of({"wg2"});
  vpn->enabled = false;

  section_record_ptr block = section_named("kids", SECTION_TYPE_BLOCK);
  block->parental_control = true;
  block->start_time = "21:00";
  block->source_macs = array_of({"aa:bb:cc:dd:ee:ff"});

  for (section_record_ptr *s : {&web, &subs, &vpn, &block}) config.sections.push_back(std::move(*s));
  apply_build build(config);
  build.global.excluded_domains = array_of({"a.example", "b.example"});  // grown by the apply
  build.sections[0] = std::move(web_build);
  build.sections[1] = std::move(subs_build);

  status_cache_reset();
  for (auto [s, b] : sections_with_builds(config, build)) {
    status_cache_set_runtime_flags(s, b);
    status_cache_record_applied_section(s, b, &config, kx_uci_settings_crc(s->uci_name.c_str()));
  }
  status_cache_add_probe_target("web", "web__section", build.sections[0].main_proxy_record.get());
  status_cache_set_display_meta("web", "web__section", build.sections[0].main_proxy_record.get(), false);
  status_cache_set_applied_enabled("web", true);
  status_cache_set_outbound_tags("web", config_list_to_json(array_of({"web__section"})).get(), "web__section", nullptr);
  status_cache_add_probe_target("subs", "subs-1", build.sections[1].parsed_proxies[0].get());
  status_cache_set_degraded("subs", "section build failed, skipped for this apply");
  status_cache_set_chain_state("subs", 0, nullptr);  // nothing to say: no key
  status_cache_record_globals(&config, build, [](const ProxyConfig *) { return false; });
  ASSERT_EQ(status_cache_save(), 0);
  EXPECT_EQ(status_cache_document(), nullptr);  // released after the save

  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::string text = file();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact
  for (const char *secret : {kPassword, kUuid, kToken, "sub.example.com"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;

  json_ptr doc = saved();
  ASSERT_TRUE(doc);
  json_object *d = doc.get();
  struct expectation {
    const char *section, *key, *json;  // json == nullptr: absent
  };
  const expectation table[] = {
      {"web", "applied_connection_type", "\"proxy\""},
      {"web", "applied_enabled", "true"},
      {"web", "applied_proxy_config_type", "\"url\""},
      {"web", "applied_display_name", "\"Frankfurt\""},
      {"web", "applied_failover_enabled", "true"},
      {"web", "applied_failover_type", "\"vpn\""},
      {"web", "applied_failover_proxy_type", "\"url\""},
      {"web", "applied_failover_target_label", "\"wg0\""},
      {"web", "applied_failover_check_url", R"("http:\/\/probe.example\/204")"},
      {"web", "applied_failover_check_interval", "5"},
      {"web", "applied_dscp_value", "46"},
      {"web", "outbound_tags", "[\"web__section\"]"},
      {"web", "primary_outbound_tag", "\"web__section\""},
      {"web", "outbound_probe_targets",
       "{\"web__section\":{\"server\":\"vpn.example.net\",\"port\":443,\"protocol\":\"vless\",\"socktype\":1}}"},
      {"web", "outbound_display_meta",
       "{\"web__section\":{\"protocol\":\"vless\",\"transport\":\"ws\",\"type\":\"vless-ws\"}}"},
      {"web", "applied_testing_url", nullptr},
      {"subs", "applied_enabled", "false"},
      {"subs", "applied_display_name", "\"tr.example.org\""},
      {"subs", "applied_testing_url", R"("http:\/\/probe.example\/204")"},
      {"subs", "subscription_name", "\"Provider\""},
      {"subs", "subscription_total_bytes", "5000000000"},
      {"subs", "subscription_upload_bytes", nullptr},
      {"subs", "subscription_extra_links_skipped", "2"},
      {"subs", "runtime_disabled", "true"},
      {"subs", "runtime_disabled_reason", "\"lists unavailable\""},
      {"subs", "degraded", "true"},
      {"subs", "degraded_reason", "\"section build failed, skipped for this apply\""},
      {"subs", "chain_state", nullptr},
      {"office", "applied_connection_type", "\"vpn\""},
      {"office", "applied_display_name", "\"wg1\""},
      {"office", "applied_extra_vpn_interfaces", "[\"wg2\"]"},
      {"kids", "applied_connection_type", "\"block\""},
      {"kids", "applied_parental_control", "true"},
      {"kids", "applied_start_time", "\"21:00\""},
      {"kids", "applied_source_macs", "[\"aa:bb:cc:dd:ee:ff\"]"},
      {"kids", "applied_stop_time", nullptr},
      {"_globals", "domains_count", "2"},
      {"_globals", "configured_domains", "[\"a.example\"]"},
      {"_globals", "ips_count", "0"},
      {"_globals", "applied_desync_mark", "\"0x40000000\""},
      {"_globals", "global_exclude_mode", "\"route\""},
      {"_globals", "zapret2_needed", "true"},
      {"_globals", "xray_needed", "false"},
      {"_globals", "invalid_sections_count", "1"},
  };
  for (const expectation &e : table) {
    json_object *section = status_doc_section(d, e.section), *value = nullptr;
    ASSERT_NE(section, nullptr) << e.section;
    const bool present = json_object_object_get_ex(section, e.key, &value);
    if (!e.json) {
      EXPECT_FALSE(present) << e.section << "." << e.key;
      continue;
    }
    ASSERT_TRUE(present) << e.section << "." << e.key;
    EXPECT_EQ(compact(value), e.json) << e.section << "." << e.key;
  }
  json_object *hash = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(status_doc_section(d, "web"), "applied_uci_hash", &hash));
  EXPECT_NE(json_object_get_int64(hash), 0);
  EXPECT_STREQ(status_section_first_outbound_tag(d, "web"), "web__section");
  EXPECT_EQ(status_cache_array_is_single(d, "web", "outbound_tags", "web__section"), 1);
  EXPECT_EQ(status_cache_bool_equals(d, "subs", "applied_enabled", false), 1);
  EXPECT_EQ(status_doc_get_string(d, "web", "missing"), nullptr);
}

// A section's per-outbound maps are kept as text once its build is done: the
// saved file is the same, and a later write adds to the map (nothing lost).
TEST_F(StatusCacheTest, SealedOutboundMapsSaveTheSameAndReopenOnWrite) {
  auto fill = [](const char *name) {
    for (int i = 0; i < 3; ++i) {
      ProxyConfigPtr p = proxy(PROXY_TYPE_VLESS, "n", ("h" + std::to_string(i) + ".example").c_str(), 443, "ws");
      const std::string tag = "m-" + std::to_string(i);
      status_cache_add_probe_target(name, tag.c_str(), p.get());
      status_cache_set_display_meta(name, tag.c_str(), p.get(), i == 1);
    }
  };
  status_cache_reset();
  fill("a");
  fill("b");
  const std::string unsealed = json_to_text(status_cache_document());
  status_cache_seal_section_outbounds("a");
  status_cache_seal_section_outbounds("absent");
  EXPECT_EQ(json_to_text(status_cache_document()), unsealed);
  ASSERT_EQ(status_cache_save(), 0);
  EXPECT_EQ(file(), unsealed);

  status_cache_reset();
  fill("a");
  status_cache_seal_section_outbounds("a");
  status_cache_add_outbound_probe_target("a", "m-1", "other.example", 8443, "trojan", 1);
  status_cache_add_outbound_probe_target("a", "late", "late.example", 443, "vless", 2);
  ASSERT_EQ(status_cache_save(), 0);
  json_ptr doc = saved();
  json_object *targets = json_object_object_get(json_object_object_get(doc.get(), "a"), "outbound_probe_targets");
  ASSERT_TRUE(json_object_is_type(targets, json_type_object));
  EXPECT_EQ(json_object_object_length(targets), 4);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_object_get(targets, "m-1"), "server")),
               "other.example");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_object_get(targets, "m-0"), "server")),
               "h0.example");
}

TEST_F(StatusCacheTest, DisplayLabelsAndProbeSocketTypes) {
  struct row {
    proxy_type_t type;
    const char *transport, *naive_scheme, *label, *transport_out;
    int socktype;
  };
  const row rows[] = {
      {PROXY_TYPE_VLESS, "ws", "", "vless-ws", "ws", 1},
      {PROXY_TYPE_HYSTERIA2, "tcp", "", "hysteria2", nullptr, 2},
      {PROXY_TYPE_SOCKS5, "tcp", "", "socks5-tcp", "tcp", 1},
      {PROXY_TYPE_SOCKS5, "ws", "", "ws", "ws", 1},
      {PROXY_TYPE_NAIVE, "", "https", "naive", nullptr, 1},
      {PROXY_TYPE_NAIVE, "", "quic", "naive-quic", "quic", 2},
      {PROXY_TYPE_VMESS, "kcp", "", "vmess-kcp", "kcp", 2},
  };
  status_cache_reset();
  for (const row &r : rows) {
    ProxyConfigPtr p = proxy(r.type, "", "h.example", 443, r.transport);
    p->protocol->naive_scheme = r.naive_scheme;
    status_cache_set_display_meta("s", "t", p.get(), false);
    status_cache_add_probe_target("s", "t", p.get());
    // The entries as the status file's readers see them.
    const json_ptr section(json_tokener_parse(json_to_text(status_cache_section("s")).c_str()));
    json_object *s = section.get(), *meta = nullptr, *probe = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(json_object_object_get(s, "outbound_display_meta"), "t", &meta));
    ASSERT_TRUE(json_object_object_get_ex(json_object_object_get(s, "outbound_probe_targets"), "t", &probe));
    EXPECT_STREQ(json_object_get_string(json_object_object_get(meta, "type")), r.label) << r.label;
    json_object *transport = nullptr;
    EXPECT_EQ(json_object_object_get_ex(meta, "transport", &transport), r.transport_out != nullptr) << r.label;
    if (r.transport_out) {
      EXPECT_STREQ(json_object_get_string(transport), r.transport_out);
    }
    EXPECT_EQ(json_object_get_int(json_object_object_get(probe, "socktype")), r.socktype) << r.label;
  }
  // A mieru record with only a port-range list probes the range's first port.
  ProxyConfigPtr mieru = proxy(PROXY_TYPE_MIERU, "", "m.example", 0, "");
  mieru->protocol->mieru_port_ranges = "9000-9010";
  status_cache_add_probe_target("s", "m", mieru.get());
  EXPECT_EQ(json_object_get_int(json_object_object_get(
                json_object_object_get(json_object_object_get(status_cache_section("s"), "outbound_probe_targets"), "m"),
                "port")),
            9000);
  json_object_object_del(json_object_object_get(status_cache_section("s"), "outbound_probe_targets"), "m");
  // No port or no server: no probe target at all.
  status_cache_add_outbound_probe_target("s", "zero", "h.example", 0, "vless", 1);
  status_cache_add_outbound_probe_target("s", "noserver", "", 443, "vless", 1);
  json_object *targets = json_object_object_get(status_cache_section("s"), "outbound_probe_targets");
  EXPECT_EQ(json_object_object_length(targets), 1);
  // The fallback selector tags stay unique; the first one stays the tag.
  status_cache_set_urltest_fallback("s", "a", "http://x/", 3);
  status_cache_set_urltest_fallback("s", "b", "", 0);
  status_cache_set_urltest_fallback("s", "a", "", 0);
  json_object *s = status_cache_section("s");
  EXPECT_EQ(compact(json_object_object_get(s, "urltest_fallback_runtime_selector_tags")), "[\"a\",\"b\"]");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(s, "urltest_fallback_runtime_selector_tag")), "a");
}

// A TrustTunnel outbound only reaches the local helper: its probe target is
// the section's first remote address, over UDP for HTTP/3.
TEST_F(StatusCacheTest, TrustTunnelProbeTargetIsTheRemoteEndpoint) {
  struct row {
    const char *address, *protocol, *server;
    int port, socktype;
  } rows[] = {
      {"[2001:db8::25]:8443", "http3", "2001:db8::25", 8443, 2},
      {"tt.example.com:443", "http2", "tt.example.com", 443, 1},
      {"no-port.example.com", "http2", nullptr, 0, 0},
  };
  for (const row &r : rows) {
    status_cache_reset();
    section_record s;
    s.uci_name = "tt";
    s.tt.tt_protocol = r.protocol;
    s.tt.tt_addresses.clear();
    s.tt.tt_addresses.emplace_back(r.address);
    status_cache_add_trusttunnel_probe_target(&s, "tt__main");
    json_object *target =
        json_object_object_get(json_object_object_get(status_cache_section("tt"), "outbound_probe_targets"), "tt__main");
    if (!r.server) {
      EXPECT_EQ(target, nullptr) << r.address;
      continue;
    }
    ASSERT_NE(target, nullptr) << r.address;
    EXPECT_STREQ(json_object_get_string(json_object_object_get(target, "server")), r.server);
    EXPECT_EQ(json_object_get_int(json_object_object_get(target, "port")), r.port);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(target, "protocol")), "trusttunnel");
    EXPECT_EQ(json_object_get_int(json_object_object_get(target, "socktype")), r.socktype);
  }
  status_cache_reset();
}

TEST_F(StatusCacheTest, FileEdgeCases) {
  // A file that holds no document (an array, a cut one, nothing) is no
  // empty document: none is held, and nothing is saved over the file.
  for (const char *text : {"[1,2]", R"({"main":{"missing_lists":["a"])", ""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(file_write_atomic(path.c_str(), std::string_view(text), 0644) == 0);
    EXPECT_FALSE(status_cache_load());
    EXPECT_EQ(status_cache_document(), nullptr);
    EXPECT_EQ(status_cache_save(), 0);
    EXPECT_EQ(slurp(path), text);
    json_ptr read;
    EXPECT_EQ(status_document_read(path, read), status_doc_read::unreadable);
    EXPECT_EQ(read, nullptr);
  }
  // No file at all: a new document.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(status_cache_load());
  ASSERT_NE(status_cache_document(), nullptr);
  EXPECT_EQ(json_object_object_length(status_cache_document()), 0);
  // The same effective path keeps the document; another one drops it.
  status_cache_section("kept");
  status_cache_set_path(path.c_str());
  ASSERT_NE(status_cache_document(), nullptr);
  const std::string stage = tree.root + "/stage-status.json";
  status_cache_set_path(stage.c_str());
  EXPECT_EQ(status_cache_document(), nullptr);
  EXPECT_EQ(status_cache_path(), stage);
  // A path too long for its temporary name: logged, nothing written, released.
  log_capture_start();
  const std::string long_path = tree.root + "/" + std::string(4092, 'x');
  status_cache_set_path(long_path.c_str());
  status_cache_reset();
  EXPECT_EQ(status_cache_save(), -1);
  EXPECT_EQ(status_cache_document(), nullptr);
  EXPECT_TRUE(logged("Status cache path is too long: "));
  log_capture_stop();
  // A missing directory: the old file stays, the document is dropped.
  status_cache_set_path((tree.root + "/absent/status.json").c_str());
  status_cache_reset();
  EXPECT_EQ(status_cache_save(), -1);
  EXPECT_EQ(status_cache_document(), nullptr);
}

// The per-section list registries belong to the document: starting,
// taking or dropping one clears the loader's; every save, written or not,
// clears the download's too; nothing else touches them.
TEST_F(StatusCacheTest, ListRegistriesAreClearedWithTheDocument) {
  static int loader = 0, download = 0;
  status_cache_hooks hooks;
  hooks.clear_list_loader_stats = [] { ++loader; };
  hooks.clear_list_download_stats = [] { ++download; };
  status_cache_install_hooks(hooks);
  const std::string stage = tree.root + "/stage-status.json";
  const std::string missing_dir = tree.root + "/absent/status.json";
  const auto none = [] {};
  const auto held = [] { status_cache_reset(); };
  const struct {
    const char *what;
    std::function<void()> before, step;
    int loader, download;
  } rows[] = {
      {"a new document", none, [] { status_cache_reset(); }, 1, 0},
      {"a saved document", held, [] { EXPECT_EQ(status_cache_save(), 0); }, 1, 1},
      {"a save that fails", [&] { status_cache_set_path(missing_dir.c_str()); status_cache_reset(); },
       [] { EXPECT_EQ(status_cache_save(), -1); }, 1, 1},
      {"a save without a document", none, [] { EXPECT_EQ(status_cache_save(), 0); }, 0, 0},
      {"a document taken from the file", [&] { file_write_atomic(path.c_str(), std::string_view("{}"), 0644); },
       [] { status_cache_load(); }, 1, 0},
      {"a broken file, no document taken", [&] { file_write_atomic(path.c_str(), std::string_view("[1]"), 0644); },
       [] { status_cache_load(); }, 0, 0},
      {"no file, a new document", [&] { unlink(path.c_str()); }, [] { status_cache_load(); }, 1, 0},
      {"a load beside a held document", held, [] { status_cache_load(); }, 0, 0},
      {"a redirection dropping the document", held, [&] { status_cache_set_path(stage.c_str()); }, 1, 0},
      {"a redirection without a document", none, [&] { status_cache_set_path(stage.c_str()); }, 0, 0},
      {"a redirection to the same file", held, [&] { status_cache_set_path(path.c_str()); }, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    status_cache_set_path(nullptr);
    status_cache_save();
    r.before();
    loader = download = 0;
    r.step();
    EXPECT_EQ(loader, r.loader);
    EXPECT_EQ(download, r.download);
  }
  status_cache_install_hooks(status_cache_hooks{});
}

}  // namespace

namespace {

// The keys that need the layers above come through the installed hooks:
// FPTN status ports, Premium expiries (each interface once), the transport
// of an imported OpenFlux profile and the bootstrap entry; without hooks
// they stay out (the OpenFlux section then shows its own option).
TEST_F(StatusCacheTest, HookKeysFptnPremiumAndBootstrap) {
  config_record config;
  config.fptn_status_secret = std::string("fptn-secret");
  section_record_ptr fptn = section_named("fp");
  section_build fptn_build;
  fptn->proxy_config_type = "fptn";
  fptn_build.fptn_main_port = 20180;
  fptn->failover_enabled = true;
  fptn_build.failover_enabled = true;
  fptn->failover_proxy_type = "fptn";
  fptn_build.fptn_failover_port = 20181;
  section_record_ptr flux = section_named("of");
  section_build flux_build;
  flux->proxy_config_type = "openflux";
  flux->openflux.openflux_transport = "yandex";
  flux_build.openflux_port = 20300;
  static openflux_profile imported;
  imported.transport = "max";
  flux_build.openflux_profile = openflux_profile_ptr(&imported, {});
  section_record_ptr vpn = section_named("office", SECTION_TYPE_VPN);
  section_build vpn_build;
  vpn->interface = "wg1";
  vpn->extra_vpn_interfaces_enabled = true;
  vpn->extra_vpn_interfaces = array_of({"wg2", "wg1", "wg3"});
  auto bootstrap_section = std::make_shared<standalone_section>();
  bootstrap_section->section.reset(new section_record());
  bootstrap_section->section->uci_name = "wl";
  bootstrap_section->section->proxy_config_type = "url";
  bootstrap_section->build.parsed_proxies.push_back(proxy(PROXY_TYPE_TROJAN, "", "edge.example.org", 443));
  bootstrap_section->build.subscription_name = "Provider";
  bootstrap_section->build.subscription_extra_links_added = 3;
  static std::shared_ptr<standalone_section> bootstrap_shared;
  bootstrap_shared = bootstrap_section;

  const auto build = [&] {
    status_cache_reset();
    status_cache_record_applied_section(fptn.get(), fptn_build, &config, 0);
    status_cache_record_applied_section(vpn.get(), vpn_build, &config, 0);
    status_cache_record_applied_section(flux.get(), flux_build, &config, 0);
    status_cache_record_bootstrap();
    EXPECT_EQ(status_cache_save(), 0);
    return saved();
  };

  json_ptr bare = build();
  EXPECT_EQ(compact(bare.get()).find("fptn_api_port"), std::string::npos) << compact(bare.get());
  EXPECT_EQ(compact(bare.get()).find("premium_interfaces_meta"), std::string::npos);
  EXPECT_EQ(compact(bare.get()).find("\"bootstrap\""), std::string::npos);
  EXPECT_EQ(compact(json_object_object_get(bare.get(), "of")),
            R"({"applied_uci_hash":0,"applied_connection_type":"proxy","applied_enabled":false,)"
            R"("applied_ipv6_enabled":false,"applied_proxy_config_type":"openflux",)"
            R"("applied_openflux_transport":"yandex","applied_openflux_port":20300,"applied_display_name":"yandex",)"
            R"("applied_list_source_ips":[],"applied_failover_enabled":false,"applied_dscp_enabled":false})");

  status_cache_hooks hooks;
  hooks.fptn_status_api_enabled = [](const char *secret) { return strcmp(secret, "fptn-secret") == 0 ? 1 : 0; };
  hooks.fptn_status_port = [](int port) { return port - 11089; };
  hooks.premium_expiry = [](const char *iface, int64_t *at) {
    if (strcmp(iface, "wg3") == 0) return 0;
    *at = strcmp(iface, "wg1") == 0 ? 1700000000 : 1800000000;
    return 1;
  };
  hooks.openflux_profile_transport = [](const openflux_profile *profile) { return profile->transport; };
  hooks.bootstrap_snapshot = [](status_bootstrap_snapshot *out) {
    out->mode = 2;
    out->proxy_url = "socks5://127.0.0.2:19999";
    out->selected_section = "wl";
    out->section = bootstrap_shared;
    return true;
  };
  status_cache_install_hooks(hooks);
  json_ptr doc = build();
  status_cache_install_hooks(status_cache_hooks{});

  json_object *fp = nullptr, *office = nullptr, *boot = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "fp", &fp));
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "office", &office));
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "bootstrap", &boot));
  const std::string of_text = compact(json_object_object_get(doc.get(), "of"));
  EXPECT_NE(of_text.find(R"("applied_openflux_transport":"max")"), std::string::npos) << of_text;
  EXPECT_NE(of_text.find(R"("applied_display_name":"max")"), std::string::npos) << of_text;
  const std::string fp_text = compact(fp);
  EXPECT_NE(fp_text.find("\"applied_fptn_api_port\":9091"), std::string::npos) << fp_text;
  EXPECT_NE(fp_text.find("\"applied_failover_fptn_api_port\":9092"), std::string::npos) << fp_text;
  json_object *meta = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(office, "premium_interfaces_meta", &meta));
  EXPECT_EQ(compact(meta),
            R"([{"interface":"wg1","expire_at":1700000000},{"interface":"wg2","expire_at":1800000000}])");
  EXPECT_EQ(compact(boot),
            R"({"system_runtime":true,"applied_connection_type":"proxy","applied_enabled":true,)"
            R"("applied_proxy_config_type":"url","applied_display_name":"edge.example.org",)"
            R"("outbound_tags":["bootstrap"],"primary_outbound_tag":"bootstrap","wrapper_tag":"bootstrap",)"
            R"("bootstrap_mode":"whitelist","bootstrap_selected_section":"wl",)"
            R"("bootstrap_selected_label":"edge.example.org","bootstrap_selected_host":"edge.example.org",)"
            R"("subscription_name":"Provider"})");
  bootstrap_shared.reset();
}

}  // namespace
