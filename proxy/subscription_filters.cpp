// Structural subscription filters are not part of this build yet: the lists
// are not checked, and no subscription is filtered by them.
#include "proxy/subscription_filters.h"

#include "core/unavailable.h"

void subscription_filter_validate_list(const char *list, const char *, int, const char *, const char *) {
  if (!list || !*list) return;
  feature_unavailable("subscription_filter", "structural subscription filters");
}
