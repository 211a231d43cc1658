// The subscription and list debug commands: parse_subscription (a JSON
// summary of what the parser makes of a subscription, or with --url the
// fetched links themselves), update_lists and force_update_lists.
#pragma once

#include <cstddef>
#include <string>

// {"success": 0, "error": text} printed pretty ("unknown error" for none).
void debug_cli_error_json(const char *error);
// The bytes, and a newline when the last one is not one.
void debug_cli_print_block(const char *data, size_t length);
void debug_cli_update_lists_run();

struct SubscriptionOptions;
struct http_transport_info_t;
// How parse_subscription fetches with the HTTP transport in hand: a usable
// transport keeps network fetching on (through the bootstrap proxy, kept in
// `proxy`, in the bootstrap states); an unusable one makes it cache-only.
void debug_cli_subscription_transport_options(const http_transport_info_t &info, SubscriptionOptions *options,
                                              std::string *proxy);
// The --url export into *out: the name part of every link line
// percent-decoded and trimmed; other lines unchanged. False (out empty) when
// the memory for the result was refused.
bool debug_cli_normalize_link_names(const std::string &text, std::string *out);
// The export text printed with its names normalised, or, when the memory for
// that was refused, the error document naming the refusal.
void debug_cli_print_url_export(const std::string &text);
