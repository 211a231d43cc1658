// The subscription cache: every body fetched and parsed successfully is kept
// in /etc/kestrelix/subscriptions/<hash>.cache, keyed by the request text
// (URL and the headers sent), so a later apply survives a failing provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct SubscriptionOptions;

constexpr size_t SUBSCRIPTION_CACHE_MAX = 16777216;  // 16 MiB

std::string subscription_cache_dir();
// 0; -1 for a relative path or one of 4096 characters or more. NULL returns
// to the default directory.
int subscription_cache_set_dir(const char *path);
int subscription_cache_dir_ensure();
// djb2 over the bytes taken as signed characters, 64-bit on every platform.
uint64_t subscription_cache_hash(const char *text);
// "<hash in lower-case hex>.cache".
std::string subscription_cache_file_name(uint64_t hash);
int subscription_cache_name_valid(const char *name);
// A regular file (not through a symbolic link) of 1 byte to 16 MiB.
int subscription_cache_file_usable(const char *path);
int subscription_cache_write(const char *key_text, const std::string &body, const char *log_label);
// The body with NUL bytes turned into newlines, or none; `refused`
// (optional) tells a body the memory could not hold from a missing or
// unusable file.
std::optional<std::string> subscription_cache_read(const char *path, bool *refused = nullptr);
// The request text of a URL with the headers the options give (after
// ssconf:// resolution); none with status 2 or 4 and a message.
std::optional<std::string> subscription_cache_path_for_url(const char *url, const SubscriptionOptions *options,
                                                           const char *log_label, std::string *out_normalised,
                                                           int *out_status, char *message, size_t message_size);
// 0 for an empty URL; 1 with the hash of the key text (or of the URL itself
// when no key text can be built).
int subscription_cache_hash_for_url(const char *url, const SubscriptionOptions *options, const char *log_label,
                                    uint64_t *out_hash);
// The full path of the cache file of a key text.
std::string subscription_cache_file_path(const char *key_text);
int subscription_cache_store_for_url(const char *url, const char *body, const SubscriptionOptions *options);
int subscription_cache_remove_for_url(const char *url, const SubscriptionOptions *options);

// The whitelist marker (<directory>/.whitelist-active-cache): the cache file
// name the last apply's whitelist bootstrap used. 1 with a valid name.
int subscription_whitelist_marker_read(std::string *out_name);
// Writes the marker atomically (mode 0600); an empty name deletes it. 0 or -1.
int subscription_whitelist_marker_write(const std::string &name);
