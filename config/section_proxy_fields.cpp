// Snell and Sudoku field views of a section (see section_proxy_fields.h).
#include "config/section_proxy_fields.h"

#include <string_view>

namespace {

// The option's text; empty when it is unset.
std::string_view view(const config_text &text) { return text ? std::string_view(*text) : std::string_view(); }

// The option "name" when it holds text, else the section's name.
std::string_view display_label(const section_record *s) {
  return s->display_name && !s->display_name->empty() ? std::string_view(*s->display_name)
                                                      : std::string_view(s->uci_name);
}

}  // namespace

SnellFields section_snell_fields(const section_record *s) {
  SnellFields f;
  f.name = display_label(s);
  f.server = view(s->snell.snell_server);
  f.port = s->snell.snell_server_port;
  f.psk = view(s->snell.snell_psk);
  f.version = s->snell.snell_version;
  f.udp = s->snell.snell_udp;
  f.reuse = s->snell.snell_reuse;
  f.obfs_mode = view(s->snell.snell_obfs_mode);
  f.obfs_host = view(s->snell.snell_obfs_host);
  return f;
}

SudokuSectionSource section_sudoku_source(const section_record *s) {
  SudokuSectionSource src;
  src.section_name = s->uci_name;
  src.display_name = view(s->display_name);
  src.manual = s->sudoku.sudoku_manual;
  src.url = view(s->sudoku.sudoku_url);
  SudokuFields &f = src.fields;
  f.name = display_label(s);
  f.server = view(s->sudoku.sudoku_server);
  f.port = s->sudoku.sudoku_server_port;
  f.key = view(s->sudoku.sudoku_key);
  f.aead_method = view(s->sudoku.sudoku_aead_method);
  f.padding_min = s->sudoku.sudoku_padding_min;
  f.padding_max = s->sudoku.sudoku_padding_max;
  f.table_type = view(s->sudoku.sudoku_table_type);
  f.pure_downlink = s->sudoku.sudoku_enable_pure_downlink;
  f.custom_table = view(s->sudoku.sudoku_custom_table);
  f.custom_tables = view(s->sudoku.sudoku_custom_tables);
  f.http_mask = s->sudoku.sudoku_http_mask_enabled;
  f.http_mask_mode = view(s->sudoku.sudoku_http_mask_mode);
  f.http_mask_tls = s->sudoku.sudoku_http_mask_tls;
  f.http_mask_host = view(s->sudoku.sudoku_http_mask_host);
  f.path_root = view(s->sudoku.sudoku_http_mask_path_root);
  f.multiplex = view(s->sudoku.sudoku_http_mask_multiplex);
  return src;
}
