// The sub-suites of the proxy_importers self-test group. Each prints its case
// lines and returns its failures (or, where noted, 0 / non-zero); the group
// entry adds them into its total.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// AmneziaWG configuration parser and Amnezia vpn:// links.
int selftests_importers_amnezia_vpn_link();
int selftests_importers_awg3_parser();
// A vpn:// link built the way the Amnezia clients build it, holding one
// AmneziaWG container of the given kind; the size header is the payload's
// length plus `size_delta`. Empty when it cannot be built.
std::string selftests_amnezia_vpn_link_fixture(const char *container_kind, int size_delta);

// Subscription parsing and filters.
int selftests_importers_placeholder_filter();
int selftests_importers_fallback_name_case(const char *label, const char *body, const char *expected_name);
struct SubscriptionFilter;
int selftests_importers_filter_case(const char *label, const char *body, const SubscriptionFilter *filter,
                                    int max_proxies, size_t expected_count, bool expected_all_filtered);
// 0, or -1 on any failure.
int selftests_importers_cached_filters_pool();
int selftests_importers_failover_subscription();
int selftests_importers_mimicry_precedence();
int selftests_importers_bare_happ_user_agent();
// The display-name, structural-filter, cached-pool and failover cases in the
// group's order, with the result lines of the last two; the failures.
int selftests_importers_subscription_filter_cases();

// Subscription fetch, translation relay and cache; 0, non-zero on failure.
int selftests_importers_translate_relay();
// The same, with the first deviation named for a detail line.
int selftests_importers_translate_relay_logged(std::string *first_deviation);
int selftests_importers_cache_gc();
int selftests_importers_whitelist_cache_lifecycle();
int selftests_importers_cli_cache_fallback();
// Entries of the directory named "*.cache" (not hidden); -1 when it cannot
// be opened.
int selftests_count_cache_files(const char *directory);

// Canonical import, route and emit.
int selftests_importers_canonical_emit();
int selftests_importers_reality_vision_route();
int selftests_importers_security_alpn_routes();
int selftests_importers_canonical_mieru();
int selftests_importers_canonical_tuic();
int selftests_importers_canonical_anytls();

// xray raw preserve: lossy outbounds kept as raw xray JSON, outbound links
// stripped, inline outbounds, and a full xray document as a section pool.
int proxy_capabilities_xray_raw_preserve();
// xray_parser_parse_json on a subscription text, no filter; its code.
struct ProxyConfig;
int selftests_xray_parse_subscription_json(const char *text, std::vector<std::unique_ptr<ProxyConfig>> *out,
                                           size_t max_count);
