// The xray JSON importer is not part of this build yet: every import fails
// with a parse error, so nothing is taken from xray JSON.
#include "proxy/xray_importer.h"

#include "core/unavailable.h"
#include "proxy/link_parser.h"

int xray_parser_parse_json(const char *, std::vector<ProxyConfigPtr> *out, size_t, xray_parser_filter_fn, void *,
                           size_t *validated, bool) {
  if (out) out->clear();
  if (validated) *validated = 0;
  feature_unavailable("xray_parser", "xray JSON import");
  proxy_parser_set_last_error("xray JSON import is not available in this build");
  return -1;
}

ProxyConfigPtr xray_parser_parse_config_text(const char *, const char *) {
  feature_unavailable("xray_parser", "xray JSON import");
  proxy_parser_set_last_error("xray JSON import is not available in this build");
  return nullptr;
}
