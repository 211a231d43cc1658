// The scheme parsers the link dispatcher reaches. Each takes one link and
// gives a new record, or none with the reason in the thread's last parse
// error; a link without the parser's own prefix gives none at once.
#pragma once

#include "proxy/proxy_config.h"

#include <string_view>

ProxyConfigPtr proxy_parse_vless_url(std::string_view link);
ProxyConfigPtr proxy_parse_trojan_url(std::string_view link);
ProxyConfigPtr proxy_parse_vmess_url(std::string_view link);
ProxyConfigPtr proxy_parse_hysteria2_url(std::string_view link);
ProxyConfigPtr proxy_parse_tuic_url(std::string_view link);
ProxyConfigPtr proxy_parse_anytls_url(std::string_view link);
ProxyConfigPtr proxy_parse_sudoku_url(std::string_view link);
ProxyConfigPtr proxy_parse_ss_url(std::string_view link);
ProxyConfigPtr proxy_parse_hysteria_url(std::string_view link);
ProxyConfigPtr proxy_parse_socks_url(std::string_view link);
ProxyConfigPtr proxy_parse_http_url(std::string_view link);
ProxyConfigPtr proxy_parse_naive_url(std::string_view link);
ProxyConfigPtr proxy_parse_mieru_url(std::string_view link);
