// Content fingerprints of dnsmasq files and generated directories: zlib's
// CRC-32 over each selected regular file's name and the little-endian bytes
// of its content CRC, in byte order of the names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/function_ref.h"

// CRC-32 of a file's content; 0 when it is missing or cannot be read. A
// file there that cannot be opened or read to its end is logged and sets
// `unreadable` when given: its 0 stands for no content anyone knows, so the
// callers that compare fingerprints take it as changed.
uint32_t dns_artifacts_file_crc32(const char *path, bool *unreadable = nullptr);
// Every regular file of the directory; 0 for none or an unreadable one.
uint32_t dns_artifacts_dir_crc32(const char *dir);
// Regular files whose names end with the suffix (nullptr gives 0).
uint32_t dns_artifacts_dir_crc32_suffixed(const char *dir, const char *suffix, bool *unreadable = nullptr);
// The product's files in /tmp/dnsmasq.d.
uint32_t dns_artifacts_live_crc32();
uint32_t dns_artifacts_live_fingerprint();
// The directory fingerprint over the names `select` accepts, starting from
// `crc`. A directory that exists but cannot be listed, or a selected file
// that cannot be read, sets `unreadable` when given (see
// dns_artifacts_file_crc32).
uint32_t dns_artifacts_dir_crc32_select(uint32_t crc, const char *dir, function_ref<bool(const char *)> select,
                                        bool *unreadable = nullptr);
// The same over the given names of the directory (in byte order), those
// that are regular files there: a listing read once fingerprints each of
// its runs without listing the directory again.
uint32_t dns_artifacts_names_crc32(uint32_t crc, const char *dir, std::span<const std::string> names,
                                   bool *unreadable = nullptr);
// 1 for a name ending in ".conf" that begins with "kestrelix-",
// "kestrelix_global_exclude" or "pc-".
int dns_artifacts_is_product_conf(const char *name);
int text_starts_with(const char *text, const char *prefix);

// Input hashes (djb2 with xor over 64 bits, start DNS_ARTIFACTS_HASH_SEED):
// what a family of dnsmasq files is generated from.
constexpr uint64_t DNS_ARTIFACTS_HASH_SEED = 5381;
// Every byte, then the end marker 0x1F; none counts as empty.
uint64_t dns_artifacts_hash_str(uint64_t hash, const char *text);
// Four bytes, lowest first.
uint64_t dns_artifacts_hash_u32(uint64_t hash, uint32_t value);
// The value's plain JSON text; none hashes the empty text.
struct json_object;
uint64_t dns_artifacts_hash_json(uint64_t hash, json_object *value);
// The path, then 0 for a missing or unreadable file (a read that fails
// half-way included), or 1 and its CRC-32.
uint64_t dns_artifacts_hash_file(uint64_t hash, const char *path);
// Only "kestrelix_global_exclude.conf" of the directory; 0 when it is not a
// regular file there.
uint32_t dns_artifacts_global_exclude_crc32(const char *dir);
