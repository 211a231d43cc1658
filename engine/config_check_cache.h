// The validated-config cache: per engine binary, the SHA-256 digests of
// configuration texts the binary already accepted, so an unchanged text is not
// checked twice. Batches around each apply keep exactly the digests that the
// last successful apply used; a changed binary forgets everything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/binary_identity.h"

enum : uint32_t { CONFIG_CHECK_SINGBOX = 0, CONFIG_CHECK_XRAY = 1 };

constexpr size_t CONFIG_CHECK_DIGEST_SIZE = 32;
constexpr uint32_t CONFIG_CHECK_MAX_DIGESTS = 16384;

using ConfigCheckDigest = std::array<uint8_t, CONFIG_CHECK_DIGEST_SIZE>;

// A chained hash set of digests (at most 16384).
struct DigestSet {
  std::vector<ConfigCheckDigest> digests;
  std::vector<int32_t> next;     // -1 ends a chain
  std::vector<int32_t> buckets;  // chain heads, -1 empty
  uint32_t count = 0;
};

uint64_t config_check_digest_hash(const ConfigCheckDigest &digest);
bool config_check_digest_set_contains(const DigestSet *set, const ConfigCheckDigest &digest);
void config_check_digest_set_add(DigestSet *set, const ConfigCheckDigest &digest);
void config_check_digest_set_free(DigestSet *set);

struct ConfigCheckTicket {
  uint32_t engine = 0;
  ConfigCheckDigest digest{};
  uint64_t generation = 0;
  uint8_t valid = 0;
};

// 0 with a valid ticket and the hit flag; -1 (a miss for the caller) for no
// path, no or an empty text, a digest failure or a binary that cannot be
// stat'ed.
int config_check_cache_lookup(uint32_t engine, const char *binary_path, const char *text, size_t length,
                              ConfigCheckTicket *ticket, bool *hit);
// Records the ticket's digest as accepted, unless the binary changed since
// the lookup.
void config_check_cache_store(const char *binary_path, const ConfigCheckTicket &ticket);
// Inside a batch: the engine keeps only what later stores add.
void config_check_cache_invalidate(uint32_t engine);
void config_check_cache_batch_begin();
void config_check_cache_batch_end(bool success);

// The committed digests of one slot and the binary they were accepted by.
struct ConfigCheckSlotImage {
  uint32_t engine = 0;
  std::string path;
  BinaryIdentity identity;
  std::vector<ConfigCheckDigest> digests;
};
// The committed sets of the bound slots.
std::vector<ConfigCheckSlotImage> config_check_cache_snapshot();
// An unbound slot takes the image's digests as committed when the binary at
// the image's path still has the image's identity: 1 then, else 0.
int config_check_cache_restore(const ConfigCheckSlotImage &image);
// Called after an outermost batch end that committed, outside the cache lock;
// nullptr removes it.
using config_check_commit_fn = void (*)();
void config_check_cache_set_commit_hook(config_check_commit_fn fn);
