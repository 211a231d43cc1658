// Snell and Sudoku proxies described by dedicated fields (a routing section's
// options or a Clash entry) rather than by a link: checked, canonicalised and
// turned into validated records. Failures come back as a short sentence
// (at most 255 characters) that also becomes the thread's last parse error.
#pragma once

#include "proxy/proxy_config.h"

#include <string>
#include <string_view>

struct SnellFields {
  std::string_view name;
  std::string_view server;
  int port = 0;
  std::string_view psk;
  int version = 0;
  bool udp = false;
  bool reuse = false;
  std::string_view obfs_mode;
  std::string_view obfs_host;
};

struct SudokuFields {
  std::string_view name;
  std::string_view server;
  int port = 0;
  std::string_view key;
  std::string_view aead_method;
  int padding_min = 0;
  int padding_max = 0;
  std::string_view table_type;
  bool pure_downlink = false;
  std::string_view custom_table;
  std::string_view custom_tables;  // ","-separated
  bool http_mask = false;
  std::string_view http_mask_mode;
  bool http_mask_tls = false;
  std::string_view http_mask_host;
  std::string_view path_root;
  std::string_view multiplex;
};

// What a routing section says about its Sudoku proxy: either its fields
// (manual) or a sudoku:// link. The configuration model fills this view from
// its section record.
struct SudokuSectionSource {
  std::string_view section_name;  // the UCI section name
  std::string_view display_name;  // option "name"; empty when unset
  bool manual = true;
  SudokuFields fields;
  std::string_view url;
};

ProxyConfigPtr proxy_from_snell_section(const SnellFields &fields, std::string *error);
ProxyConfigPtr sudoku_fields_to_proxy(const SudokuFields &fields, std::string *error);
ProxyConfigPtr proxy_from_sudoku_section(const SudokuSectionSource *section, std::string *error);
// The first field a Snell outbound cannot carry, or nullptr.
const char *snell_unsupported_field(const ProxyConfig *record);
// The first shared field a Sudoku record may not carry, or nullptr.
const char *proxy_sudoku_unsupported_field(const ProxyConfig *record);
// Exactly 8 characters: four "v", two "x" and two "p" in any case.
int sudoku_custom_table_valid(std::string_view text);
