// The checks `test all` runs between its groups: small transactions of the
// lower layers that have no group of their own. Each returns 0 when it
// passed; only the ownership check prints a case line.
#pragma once

// The OpenFlux ownership record survives a JSON round trip.
int selftest_inline_component_ownership_json();
// Address picking from a resolver answer and its refusals.
int selftest_inline_endpoint_address_pick();
// Adding, de-duplicating, counting and collecting inventory entries.
int selftest_inline_endpoint_inventory();
// The pending and applied endpoint snapshots merged.
int selftest_inline_endpoint_snapshot_merge();
// CIDR hashing, the GeoIP set declaration and its plan.
int selftest_inline_geoip_sets();
// The DNS start-up probe transaction through scripted operations.
int selftest_inline_dns_startup_probe();
