// The remote endpoints excluded from interception, built once per
// configuration record and cached in it.
#pragma once

struct endpoint_inventory;

// Releases an inventory; none is a no-op.
void endpoint_inventory_free(endpoint_inventory *inventory);
