// The Clash YAML importer is not part of this build yet: every import fails,
// so a Clash body falls through to the other formats.
#include "proxy/clash_importer.h"

#include "core/unavailable.h"

int clash_parser_parse_yaml(const char *, std::vector<ProxyConfigPtr> *out, size_t, clash_parser_filter_fn, void *,
                            size_t *validated) {
  if (out) out->clear();
  if (validated) *validated = 0;
  feature_unavailable("clash_parser", "Clash YAML import");
  return -1;
}

int clash_parser_parse_yaml_all(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count) {
  return clash_parser_parse_yaml(text, out, max_count, nullptr, nullptr, nullptr);
}
