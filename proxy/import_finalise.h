// Brings a record that an importer filled field by field (Clash YAML, xray
// JSON, SIP008, Snell and Sudoku sources) into the normal form a link parser
// produces, then validates it.
#pragma once

#include "proxy/proxy_config.h"

// 1 accepted (the record is final), 0 refused (the caller frees it).
int proxy_config_finalize_import(ProxyConfig *record);
