// sudoku:// links, the Sudoku and Snell field sources and the unsupported
// shared fields of both.
#include "proxy/link_parser.h"
#include "proxy/snell_sudoku_source.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

#include <functional>

using proxy_test::b64;
using proxy_test::captured;
using proxy_test::LogCapture;

namespace {

class Sudoku : public LogCapture {
 protected:
  static ProxyConfigPtr link(const std::string &json, const std::string &frag = "") {
    return proxy_parse_url("sudoku://" + b64(json, true, false) + frag);
  }
};

TEST_F(Sudoku, LinkExampleAndDefaults) {
  log_capture_clear();
  ProxyConfigPtr r = link(R"({"h":"s.example","p":443,"k":"key"})", "#My%20S");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->type, PROXY_TYPE_SUDOKU);
  EXPECT_EQ(r->name, "My S");
  EXPECT_EQ(r->server, "s.example");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->protocol->sudoku_key, "key");
  EXPECT_EQ(r->protocol->sudoku_aead_method, "none");
  EXPECT_EQ(r->protocol->sudoku_table_type, "prefer_entropy");
  EXPECT_EQ(r->protocol->sudoku_padding_min, 5);
  EXPECT_EQ(r->protocol->sudoku_padding_max, 15);
  EXPECT_TRUE(r->protocol->sudoku_enable_pure_downlink);
  EXPECT_TRUE(r->protocol->sudoku_http_mask_enabled);
  EXPECT_EQ(r->protocol->sudoku_http_mask_mode, "legacy");
  EXPECT_EQ(r->protocol->sudoku_multiplex, "off");
  EXPECT_EQ(r->transport.value, "tcp");
  EXPECT_STREQ(proxy_config_effective_security(r.get()), "none");
  EXPECT_TRUE(captured().empty()) << "the Sudoku link never logs";
  ProxyConfigPtr unnamed = link(R"({"h":"s.example","p":443,"k":"key","x":true,"hd":true,"ts":["xxppvvvv","vxvxpvpv"]})");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->name, "Sudoku");
  EXPECT_FALSE(unnamed->protocol->sudoku_enable_pure_downlink);
  EXPECT_FALSE(unnamed->protocol->sudoku_http_mask_enabled);
  EXPECT_EQ(unnamed->protocol->sudoku_custom_tables, "xxppvvvv,vxvxpvpv");
}

TEST_F(Sudoku, LinkRefusals) {
  struct {
    std::string link;
    const char *error;
  } cases[] = {
      {"sudoku://" + b64(R"({"h":"s","p":"443","k":"k"})"), "Sudoku URL payload contains invalid field types"},
      {"sudoku://" + b64(R"({"h":"s","p":0,"k":"k"})"), "Sudoku URL payload contains invalid field types"},
      {"sudoku://" + b64(R"({"h":"s","p":70000,"k":"k"})"), "Sudoku URL payload contains invalid field types"},
      {"sudoku://" + b64(R"({"h":"s","p":1,"k":"k","x":"true"})"), "Sudoku URL payload contains invalid field types"},
      {"sudoku://" + b64(R"({"h":"","p":1,"k":"k"})"), "Sudoku URL payload contains invalid field types"},
      {"sudoku://" + b64(R"({"h":"s","p":1,"k":"k","ts":["xxppvvv"]})"), "Sudoku URL custom table rotation is invalid"},
      {"sudoku://" + b64(R"({"h":"s","p":1,"k":"k","ts":"xxppvvvv"})"), "Sudoku URL custom table rotation is invalid"},
      {"sudoku://" + std::string(65537, 'A'), "Sudoku URL payload size is invalid"},
      {"sudoku://#n", "Sudoku URL payload size is invalid"},
      {"sudoku://not base64!", "Sudoku URL payload is not valid Base64URL"},
      {"sudoku://" + b64("[1]"), "Sudoku URL payload is not a JSON object"},
      {"sudoku://" + b64(R"({"h":"s","p":1,"k":"k","a":"weird"})"), "Sudoku table type is invalid"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(proxy_parse_url(c.link), nullptr) << c.link.substr(0, 60);
    EXPECT_STREQ(proxy_parser_last_error(), c.error) << c.link.substr(0, 60);
  }
}

TEST_F(Sudoku, FieldSource) {
  SudokuFields f;
  f.server = "s.example";
  f.port = 443;
  f.key = "k";
  std::string err;
  ProxyConfigPtr r = sudoku_fields_to_proxy(f, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(r->protocol->sudoku_aead_method, "chacha20-poly1305");
  f.aead_method = "AES-128-GCM";
  f.table_type = "ascii";
  f.path_root = " /seg/ ";
  r = sudoku_fields_to_proxy(f, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(r->protocol->sudoku_aead_method, "aes-128-gcm");
  EXPECT_EQ(r->protocol->sudoku_table_type, "prefer_ascii");
  EXPECT_EQ(r->protocol->sudoku_http_mask_path_root, "seg");
  f.path_root = "///";
  r = sudoku_fields_to_proxy(f, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->protocol->sudoku_http_mask_path_root.empty());

  struct {
    std::function<void(SudokuFields &)> change;
    const char *error;
  } bad[] = {
      {[](SudokuFields &x) { x.padding_min = 10, x.padding_max = 5; },
       "Sudoku padding must be 0-100 and max must be at least min"},
      {[](SudokuFields &x) { x.padding_max = 101; }, "Sudoku padding must be 0-100 and max must be at least min"},
      {[](SudokuFields &x) { x.path_root = "a/b"; }, "Sudoku HTTP mask path root must be one path segment"},
      {[](SudokuFields &x) { x.multiplex = "ON", x.http_mask = true, x.http_mask_mode = "legacy"; },
       "Sudoku multiplex=on requires an HTTP tunnel mode"},
      {[](SudokuFields &x) { x.custom_table = "xxppvvvx"; }, "Sudoku custom table must contain 2 x, 2 p and 4 v symbols"},
      {[](SudokuFields &x) { x.custom_tables = "xxppvvvv, bad"; }, "Sudoku custom table rotation is invalid"},
      {[](SudokuFields &x) { x.server = ""; }, "Sudoku server is required"},
      {[](SudokuFields &x) { x.server = "s .example"; }, "Sudoku server or field value is invalid"},
  };
  for (const auto &c : bad) {
    SudokuFields g = f;
    g.path_root = "";
    c.change(g);
    EXPECT_EQ(sudoku_fields_to_proxy(g, &err), nullptr) << c.error;
    EXPECT_EQ(err, c.error);
    EXPECT_STREQ(proxy_parser_last_error(), c.error);
  }
  SudokuFields ok = f;
  ok.path_root = "";
  ok.multiplex = "on";
  ok.http_mask = true;
  ok.http_mask_mode = "stream";
  EXPECT_NE(sudoku_fields_to_proxy(ok, &err), nullptr) << err;
}

TEST_F(Sudoku, SectionSource) {
  std::string err;
  SudokuSectionSource s;
  s.manual = false;
  EXPECT_EQ(proxy_from_sudoku_section(&s, &err), nullptr);
  EXPECT_EQ(err, "Sudoku URL is required");
  s.url = "sudoku://!!";
  EXPECT_EQ(proxy_from_sudoku_section(&s, &err), nullptr);
  EXPECT_EQ(err, "Sudoku URL payload is not valid Base64URL");
  EXPECT_EQ(proxy_from_sudoku_section(nullptr, &err), nullptr);
  EXPECT_EQ(err, "Sudoku section is missing");
  s.manual = true;
  s.section_name = "sec1";
  s.fields.server = "s.example";
  s.fields.port = 1;
  s.fields.key = "k";
  ProxyConfigPtr r = proxy_from_sudoku_section(&s, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(r->name, "sec1");
}

TEST(SudokuShared, UnsupportedFieldsAndTables) {
  ProxyConfig r;
  r.type = PROXY_TYPE_SUDOKU;
  r.transport.value = "tcp";
  EXPECT_EQ(proxy_sudoku_unsupported_field(&r), nullptr);
  r.insecure = true;
  EXPECT_STREQ(proxy_sudoku_unsupported_field(&r), "skip-cert-verify");
  r.transport.value = "ws";
  EXPECT_STREQ(proxy_sudoku_unsupported_field(&r), "transport");
  r.type = PROXY_TYPE_VLESS;
  EXPECT_EQ(proxy_sudoku_unsupported_field(&r), nullptr);
  EXPECT_TRUE(sudoku_custom_table_valid("XXPPVVVV"));
  EXPECT_FALSE(sudoku_custom_table_valid("xxppvvv"));
  EXPECT_FALSE(sudoku_custom_table_valid("xxxpvvvv"));
}

TEST(Snell, FieldSource) {
  SnellFields f;
  f.server = "s.example";
  f.port = 443;
  f.psk = "psk";
  f.version = 3;
  f.udp = true;
  std::string err;
  ProxyConfigPtr r = proxy_from_snell_section(f, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_EQ(r->name, "Snell");
  EXPECT_EQ(r->protocol->snell_udp.state, proxy_field_state::set);
  EXPECT_TRUE(r->protocol->snell_udp.value);
  EXPECT_EQ(r->protocol->snell_reuse.state, proxy_field_state::absent);
  struct {
    std::function<void(SnellFields &)> change;
    const char *error;
  } bad[] = {
      {[](SnellFields &x) { x.version = 2; }, "Snell UDP requires version 3-6"},
      {[](SnellFields &x) { x.reuse = true; }, "Snell connection reuse requires version 4-6"},
      {[](SnellFields &x) { x.obfs_host = "o.example"; }, "Snell obfuscation host requires an obfuscation mode"},
      {[](SnellFields &x) { x.obfs_mode = "HTTP"; }, "Snell obfuscation mode must be http or tls"},
      {[](SnellFields &x) { x.version = 7; }, "Snell version must be 1-6"},
      {[](SnellFields &x) { x.psk = ""; }, "Snell pre-shared key is required"},
      {[](SnellFields &x) { x.port = 0; }, "Snell server port must be 1-65535"},
  };
  for (const auto &c : bad) {
    SnellFields g = f;
    c.change(g);
    EXPECT_EQ(proxy_from_snell_section(g, &err), nullptr) << c.error;
    EXPECT_EQ(err, c.error);
  }
  ProxyConfig clash;
  clash.type = PROXY_TYPE_SNELL;
  clash.security.value = "tls";
  EXPECT_STREQ(snell_unsupported_field(&clash), "tls/security");
  clash.security.value.clear();
  clash.sni = "x";
  EXPECT_STREQ(snell_unsupported_field(&clash), "sni/servername");
}

}  // namespace
