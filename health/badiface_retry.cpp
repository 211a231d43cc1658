// The list parser is complete; the persisted retry state belongs to the
// health checks, which are not part of this build yet: it cannot be loaded
// or saved, so callers keep their in-memory form.
#include "health/badiface_retry.h"

#include <algorithm>

#include "core/logger.h"
#include "core/unavailable.h"

int badiface_list_parse(const char *text, std::vector<std::string> &out) {
  out.clear();
  if (!text) return -1;
  bool truncated = false;
  const char *p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    if (p == start) continue;
    std::string name(start, p);
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (out.size() >= BADIFACE_LIST_MAX) {
      truncated = true;
      continue;
    }
    out.push_back(std::move(name));
  }
  if (truncated)
    logger_log(LOG_LEVEL_WARN, "badiface", "Bad-interface list truncated to %zu entries", BADIFACE_LIST_MAX);
  return 0;
}

json_ptr badiface_state_load() {
  feature_unavailable("badiface", "the bad-interface retry state");
  return json_ptr();
}

void badiface_prune_premium_refresh(json_object *, const std::vector<std::string> &) {
  feature_unavailable("badiface", "the bad-interface retry state");
}

int badiface_set_incidents(json_object *, const char *) {
  feature_unavailable("badiface", "the bad-interface retry state");
  return -1;
}

int badiface_state_save(json_object *) {
  feature_unavailable("badiface", "the bad-interface retry state");
  return -1;
}
