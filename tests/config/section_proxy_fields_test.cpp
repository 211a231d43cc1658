// A section's Snell and Sudoku options reach the proxy builders each in its
// own field: distinct values in every option, so a swapped or dropped one
// shows in the built record.
#include "config/section_proxy_fields.h"

#include <gtest/gtest.h>

namespace {

section_record_ptr named_section(const char *display_name) {
  section_record_ptr s(new section_record());
  s->uci_name = "office";
  if (display_name) s->display_name = std::string(display_name);
  return s;
}

TEST(SectionProxyFields, SnellOptionsLandInTheirFields) {
  section_record_ptr s = named_section("Snell office");
  s->snell.snell_server = std::string("snell.example.com");
  s->snell.snell_psk = std::string("fixture-psk");
  s->snell.snell_obfs_mode = std::string("tls");
  s->snell.snell_obfs_host = std::string("obfs.example.com");
  s->snell.snell_server_port = 8443;
  s->snell.snell_version = 4;
  s->snell.snell_udp = true;
  s->snell.snell_reuse = true;
  std::string error;
  ProxyConfigPtr r = proxy_from_snell_section(section_snell_fields(s.get()), &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->name, "Snell office");
  EXPECT_EQ(r->server, "snell.example.com");
  EXPECT_EQ(r->port, 8443);
  EXPECT_EQ(r->protocol->snell_psk, "fixture-psk");
  EXPECT_EQ(r->protocol->snell_version.value, 4);
  EXPECT_TRUE(r->protocol->snell_udp.value);
  EXPECT_TRUE(r->protocol->snell_reuse.value);
  EXPECT_EQ(r->protocol->snell_obfs_mode, "tls");
  EXPECT_EQ(r->protocol->snell_obfs_host, "obfs.example.com");
}

TEST(SectionProxyFields, AnEmptyOrUnsetDisplayNameGivesTheSectionName) {
  const struct {
    const char *display_name;
    const char *want;
  } cases[] = {{nullptr, "office"}, {"", "office"}, {"Office link", "Office link"}};
  for (const auto &c : cases) {
    section_record_ptr s = named_section(c.display_name);
    EXPECT_EQ(section_snell_fields(s.get()).name, c.want) << (c.display_name ? c.display_name : "(unset)");
    EXPECT_EQ(section_sudoku_source(s.get()).fields.name, c.want) << (c.display_name ? c.display_name : "(unset)");
  }
}

TEST(SectionProxyFields, SudokuOptionsLandInTheirFields) {
  section_record_ptr s = named_section("Sudoku office");
  sudoku_options &o = s->sudoku;
  o.sudoku_manual = true;
  o.sudoku_server = std::string("sudoku.example.com");
  o.sudoku_server_port = 9443;
  o.sudoku_key = std::string("fixture-key");
  o.sudoku_aead_method = std::string("aes-128-gcm");
  o.sudoku_padding_min = 5;
  o.sudoku_padding_max = 40;
  o.sudoku_table_type = std::string("prefer_ascii");
  o.sudoku_enable_pure_downlink = false;
  o.sudoku_custom_table = std::string("xpxpvvvv");
  o.sudoku_custom_tables = std::string("xxppvvvv,ppxxvvvv");
  o.sudoku_http_mask_enabled = true;
  o.sudoku_http_mask_mode = std::string("stream");
  o.sudoku_http_mask_tls = true;
  o.sudoku_http_mask_host = std::string("mask.example.com");
  o.sudoku_http_mask_path_root = std::string("tunnel");
  o.sudoku_http_mask_multiplex = std::string("auto");
  const SudokuSectionSource source = section_sudoku_source(s.get());
  EXPECT_EQ(source.section_name, "office");
  EXPECT_EQ(source.display_name, "Sudoku office");
  std::string error;
  ProxyConfigPtr r = proxy_from_sudoku_section(&source, &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->name, "Sudoku office");
  EXPECT_EQ(r->server, "sudoku.example.com");
  EXPECT_EQ(r->port, 9443);
  const auto &p = *r->protocol;
  EXPECT_EQ(p.sudoku_key, "fixture-key");
  EXPECT_EQ(p.sudoku_aead_method, "aes-128-gcm");
  EXPECT_EQ(p.sudoku_padding_min, 5);
  EXPECT_EQ(p.sudoku_padding_max, 40);
  EXPECT_EQ(p.sudoku_table_type, "prefer_ascii");
  EXPECT_FALSE(p.sudoku_enable_pure_downlink);
  EXPECT_EQ(p.sudoku_custom_table, "xpxpvvvv");
  EXPECT_EQ(p.sudoku_custom_tables, "xxppvvvv,ppxxvvvv");
  EXPECT_TRUE(p.sudoku_http_mask_enabled);
  EXPECT_EQ(p.sudoku_http_mask_mode, "stream");
  EXPECT_TRUE(p.sudoku_http_mask_tls);
  EXPECT_EQ(p.sudoku_http_mask_host, "mask.example.com");
  EXPECT_EQ(p.sudoku_http_mask_path_root, "tunnel");
  EXPECT_EQ(p.sudoku_multiplex, "auto");
}

TEST(SectionProxyFields, ASudokuLinkSourceCarriesItsUrl) {
  section_record_ptr s = named_section(nullptr);
  s->sudoku.sudoku_manual = false;
  s->sudoku.sudoku_url = std::string("sudoku://fixture");
  const SudokuSectionSource source = section_sudoku_source(s.get());
  EXPECT_FALSE(source.manual);
  EXPECT_EQ(source.url, "sudoku://fixture");
  EXPECT_EQ(source.display_name, "");
}

}  // namespace
