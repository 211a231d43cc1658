// The per-proxy fallback is not part of this build yet: nothing can be
// removed, so a rejected configuration stays rejected.
#include "singbox/per_proxy_fallback.h"

#include "core/unavailable.h"

int singbox_section_per_proxy_fallback(section_record *, int *, int *) {
  feature_unavailable("singbox_gen", "the per-proxy fallback");
  return 0;
}
