// The endpoint inventory is not part of this build yet: nothing builds one,
// so a configuration record never holds one to release.
#include "firewall/endpoint_inventory.h"

#include "core/unavailable.h"

struct endpoint_inventory {};

void endpoint_inventory_free(endpoint_inventory *inventory) {
  if (!inventory) return;
  feature_unavailable("endpoint_inventory", "endpoint inventory");
  delete inventory;
}
