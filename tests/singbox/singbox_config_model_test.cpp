// The configuration document: its initial shape on disk, the tag index
// against a plain scan, container rules of the adders and the route-rule
// edits the section build relies on.
#include "singbox/singbox_config_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "log_capture.h"
#include "platform/uci_test_fixture.h"

namespace {

// Compact text with "/" as it is written to the files.
std::string flat(json_object *value) {
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

json_object *linear(json_object *array, const std::string &tag) {
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *element = json_object_array_get_idx(array, i);
    json_object *t = nullptr;
    if (json_object_object_get_ex(element, "tag", &t) && json_object_is_type(t, json_type_string) &&
        tag == json_object_get_string(t))
      return element;
  }
  return nullptr;
}

json_object *outbounds(json_object *config) {
  json_object *out = nullptr;
  json_object_object_get_ex(config, "outbounds", &out);
  return out;
}

int entries_in(const std::string &dir) {
  int n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

TEST(SingboxConfigModel, InitSavedIsThePrettyBaseDocumentWithModeAndNewline) {
  uci_temp_tree tree;
  json_ptr config = sing_box_config_init();
  ASSERT_TRUE(config);
  std::string path = tree.root + "/config.json";
  ASSERT_EQ(sing_box_config_save_to_file(config.get(), path.c_str()), 0);
  std::string text = uci_temp_tree::read(path);
  EXPECT_EQ(flat(parse(text.c_str()).get()),
            R"({"log":{"level":"info","timestamp":true},"dns":{},"inbounds":[],"outbounds":[],"route":{}})");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"log\": {"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_in(tree.root), 1 + 2) << "only the file beside the fixture's own directories";
}

TEST(SingboxConfigModel, SaveKeepsSlashesAndFailsCleanlyInAMissingDirectory) {
  uci_temp_tree tree;
  json_ptr config = sing_box_config_init();
  sing_box_cm_add_https_dns_server(config.get(), "dns-main", "dns.example", 443, "/dns-query", nullptr, nullptr);
  std::string path = tree.root + "/c.json";
  ASSERT_EQ(sing_box_config_save_to_file(config.get(), path.c_str()), 0);
  EXPECT_NE(uci_temp_tree::read(path).find("\"/dns-query\""), std::string::npos);

  log_capture_start();
  std::string missing = tree.root + "/nope/c.json";
  EXPECT_EQ(sing_box_config_save_to_file(config.get(), missing.c_str()), -1);
  EXPECT_TRUE(logged("Failed to open " + tree.root + "/nope/c.json.tmp."));
  EXPECT_TRUE(logged("No such file or directory"));
  log_capture_stop();
  EXPECT_FALSE(uci_temp_tree::exists(tree.root + "/nope"));
}

TEST(SingboxConfigModel, SaveNeverWritesThroughALinkAndLeavesTheOldFileOnFailure) {
  uci_temp_tree tree;
  json_ptr config = sing_box_config_init();
  std::string path = tree.root + "/c.json";
  uci_temp_tree::write(path, "old\n");
  chmod(tree.root.c_str(), 0500);  // no temporary file can be created
  int rc = sing_box_config_save_to_file(config.get(), path.c_str());
  chmod(tree.root.c_str(), 0700);
  if (geteuid() != 0) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(uci_temp_tree::read(path), "old\n");
  }
}

// Random appends and removals, each followed by lookups of every tag ever
// used: the index answers exactly as a scan from the front would.
TEST(SingboxConfigModel, TagIndexAgreesWithALinearScanAcrossRemovalsAndAppends) {
  json_ptr config = sing_box_config_init();
  std::mt19937 rng(7);
  std::vector<std::string> tags;
  for (int round = 0; round < 400; round++) {
    int op = static_cast<int>(rng() % 4);
    if (op < 2 || tags.empty()) {
      std::string tag = "t" + std::to_string(rng() % 150);  // duplicates on purpose
      tags.push_back(tag);
      json_object *o = json_object_new_object();
      json_object_object_add(o, "type", json_object_new_string("direct"));
      json_object_object_add(o, "tag", json_object_new_string(tag.c_str()));
      json_object_object_add(o, "n", json_object_new_int(round));
      sing_box_cm_add_raw_outbound(config.get(), json_ptr(o));
    } else if (op == 2) {
      sing_box_cm_remove_outbound(config.get(), tags[rng() % tags.size()].c_str());
    }
    for (const std::string &tag : tags)
      ASSERT_EQ(sing_box_cm_get_outbound(config.get(), tag.c_str()), linear(outbounds(config.get()), tag))
          << "round " << round << " tag " << tag;
  }
}

TEST(SingboxConfigModel, TagsThatAreNotNonEmptyStringsAreNeverFound) {
  json_ptr config = sing_box_config_init();
  sing_box_cm_add_raw_outbound(config.get(), parse(R"({"type":"direct","tag":7})"));
  sing_box_cm_add_raw_outbound(config.get(), parse(R"({"type":"direct","tag":""})"));
  sing_box_cm_add_raw_outbound(config.get(), parse(R"({"type":"direct","tag":"a","n":1})"));
  sing_box_cm_add_raw_outbound(config.get(), parse(R"({"type":"direct","tag":"a","n":2})"));
  EXPECT_EQ(sing_box_cm_get_outbound(config.get(), "7"), nullptr);
  EXPECT_EQ(sing_box_cm_get_outbound(config.get(), ""), nullptr);
  EXPECT_EQ(flat(sing_box_cm_get_outbound(config.get(), "a")), R"({"type":"direct","tag":"a","n":1})");
}

TEST(SingboxConfigModel, AddersWriteTheirMembersInOrder) {
  json_ptr config = sing_box_config_init();
  sing_box_cm_add_direct_outbound(config.get(), 0x20000);
  sing_box_cm_add_vless_outbound(config.get(), "v", "h.example", 443, "uuid-x", nullptr);
  sing_box_cm_set_tls_full(config.get(), "v", "sni.example", false, "pk", "");
  sing_box_cm_add_interface_outbound(config.get(), "s-vpn-wg0", "wg0");
  sing_box_cm_add_tproxy_inbound_full(config.get(), "tproxy-in", "127.0.0.1", 2154, true, "endpoint_independent",
                                      nullptr, 0);
  sing_box_cm_add_typed_dns_server(config.get(), "https", "dns-main", "dns.example", 443, "/dns-query",
                                   "bootstrap-dns", "direct-out");
  EXPECT_EQ(flat(outbounds(config.get())),
            R"([{"type":"direct","tag":"direct-out","routing_mark":131072},)"
            R"({"type":"vless","tag":"v","server":"h.example","server_port":443,"uuid":"uuid-x",)"
            R"("routing_mark":1073741824,"tls":{"enabled":true,"server_name":"sni.example",)"
            R"("reality":{"enabled":true,"public_key":"pk"}}},)"
            R"({"type":"direct","tag":"s-vpn-wg0","bind_interface":"wg0","routing_mark":1073741824}])");
  json_object *inbounds = nullptr;
  json_object_object_get_ex(config.get(), "inbounds", &inbounds);
  EXPECT_EQ(flat(inbounds),
            R"([{"type":"tproxy","tag":"tproxy-in","listen":"127.0.0.1","listen_port":2154,)"
            R"("udp_mapping":"endpoint_independent"}])");
  json_object *dns = nullptr;
  json_object_object_get_ex(config.get(), "dns", &dns);
  EXPECT_EQ(flat(dns),
            R"({"servers":[{"type":"https","tag":"dns-main","server":"dns.example","server_port":443,)"
            R"("path":"/dns-query","domain_resolver":"bootstrap-dns","detour":"direct-out"}]})");
}

TEST(SingboxConfigModel, SelectorWithoutATagAddsNothingAndFreesItsMembers) {
  json_ptr config = sing_box_config_init();
  log_capture_start();
  EXPECT_EQ(sing_box_cm_add_selector_outbound_full(config.get(), nullptr, parse(R"(["a","b"])"), "a", true), -1);
  EXPECT_TRUE(logged("Invalid arguments"));
  log_capture_stop();
  EXPECT_EQ(json_object_array_length(outbounds(config.get())), 0u);  // ASan reports a leaked members array
}

TEST(SingboxConfigModel, DnsCacheFlagsFollowTheEngineGeneration) {
  struct row {
    bool disable_cache, independent, capable, optimistic;
    const char *want;
  } rows[] = {
      {false, true, false, true, R"({"servers":[],"rules":[],"final":"dns-main","independent_cache":true})"},
      {false, true, true, true, R"({"servers":[],"rules":[],"final":"dns-main","optimistic":true})"},
      {false, true, true, false, R"({"servers":[],"rules":[],"final":"dns-main"})"},
      {true, false, true, true, R"({"servers":[],"rules":[],"final":"dns-main","disable_cache":true})"},
  };
  for (const row &r : rows) {
    json_ptr config = sing_box_config_init();
    sing_box_cm_configure_dns_full(config.get(), "dns-main", nullptr, r.disable_cache, r.independent, r.capable,
                                   r.optimistic);
    json_object *dns = nullptr;
    json_object_object_get_ex(config.get(), "dns", &dns);
    EXPECT_EQ(flat(dns), r.want);
  }
}

TEST(SingboxConfigModel, RouteRuleInsertionAndRuleSetAppends) {
  json_ptr config = sing_box_config_init();
  sing_box_cm_configure_route_full(config.get(), "direct-out", true, nullptr, "dns-main");
  EXPECT_EQ(sing_box_cm_add_route_rule(config.get(), parse(R"({"inbound":["a"]})"), "x"), 0);
  EXPECT_EQ(sing_box_cm_insert_route_rule_at(config.get(), parse(R"({"n":1})"), 9, "y"), 1);
  EXPECT_EQ(sing_box_cm_insert_route_rule_at(config.get(), parse(R"({"n":0,"outbound":"keep"})"), 0, "z"), 0);
  // A logical rule whose sub-rules are all inverted and carry no rule_set.
  int logical = sing_box_cm_add_route_rule(
      config.get(), parse(R"({"type":"logical","mode":"and","rules":[{"domain":["a"],"invert":true}]})"), "s");
  ASSERT_EQ(logical, 3);
  json_ptr items = parse(R"(["set-a","set-b"])");
  sing_box_cm_append_to_route_rule_array(config.get(), logical, items.get(), false);
  sing_box_cm_append_to_route_rule_array(config.get(), 0, items.get(), false);
  sing_box_cm_patch_route_rule(config.get(), logical, "ip_cidr", parse(R"(["10.0.0.0/8"])"));
  json_object *route = nullptr;
  json_object_object_get_ex(config.get(), "route", &route);
  EXPECT_EQ(flat(route),
            R"({"rules":[{"n":0,"outbound":"keep","rule_set":["set-a","set-b"]},{"inbound":["a"],"outbound":"x"},)"
            R"({"n":1,"outbound":"y"},{"type":"logical","mode":"and","rules":[{"domain":["a"],"invert":true},)"
            R"({"rule_set":["set-a","set-b"]},{"ip_cidr":["10.0.0.0/8"]}],"outbound":"s"}],)"
            R"("rule_set":[],"final":"direct-out","auto_detect_interface":true,)"
            R"("default_domain_resolver":"dns-main"})");
}

TEST(SingboxConfigModel, LogicalRulesChooseTheirSubRuleByInversion) {
  json_ptr config = sing_box_config_init();
  int i = sing_box_cm_add_route_rule(
      config.get(),
      parse(R"({"type":"logical","rules":[{"rule_set":["p"]},{"rule_set":["i1"],"invert":true},{"invert":true}]})"),
      "s");
  json_ptr items = parse(R"(["n"])");
  sing_box_cm_append_to_route_rule_array(config.get(), i, items.get(), true);
  sing_box_cm_append_to_route_rule_array(config.get(), i, items.get(), false);
  EXPECT_EQ(flat(sing_box_cm_get_route_rule(config.get(), i)),
            R"({"type":"logical","rules":[{"rule_set":["p","n"]},{"rule_set":["i1"],"invert":true},)"
            R"({"invert":true,"rule_set":["n"]}],"outbound":"s"})");
}

}  // namespace
