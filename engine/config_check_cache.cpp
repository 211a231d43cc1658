// The two cache slots (sing-box, xray), their digest sets and the batches.
#include "engine/config_check_cache.h"

#include "engine/binary_identity.h"
#include "core/thread_annotations.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t FNV_BASIS = 0x14650fb0739d0383ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr uint32_t INITIAL_CAPACITY = 32;
constexpr uint32_t INITIAL_BUCKETS = 64;

struct ConfigCheckCache {
  std::string path;
  BinaryIdentity identity;
  uint64_t generation = 0;
  bool bound = false;
  bool touched = false;
  DigestSet committed;
  DigestSet pending;
};

// Both engines' caches and the open batch (depth, and whether any of its
// runs failed), under one lock; the commit hook is installed on attach.
struct check_cache_state {
  kx_mutex lock;
  ConfigCheckCache slots[2] GUARDED_BY(lock);
  int depth GUARDED_BY(lock) = 0;
  bool discard GUARDED_BY(lock) = false;
  std::atomic<config_check_commit_fn> commit_hook{nullptr};
};
check_cache_state g_cache;

void rebucket(DigestSet *set, size_t bucket_count) {
  set->buckets.assign(bucket_count, -1);
  for (uint32_t i = 0; i < set->count; ++i) {
    size_t b = config_check_digest_hash(set->digests[i]) & (bucket_count - 1);
    set->next[i] = set->buckets[b];
    set->buckets[b] = static_cast<int32_t>(i);
  }
}

void bump_generation(ConfigCheckCache &slot) {
  ++slot.generation;
  if (slot.generation == UINT64_MAX) slot.generation = 1;
}

// Under the mutex: the slot follows the binary; a new path or identity
// forgets everything and starts a new generation.
bool bind_path(ConfigCheckCache &slot, const char *path) {
  BinaryIdentity identity;
  const std::string p = path ? path : "";
  if (!binary_identity_stat(p, &identity)) {
    if (slot.bound) {
      config_check_digest_set_free(&slot.committed);
      config_check_digest_set_free(&slot.pending);
      slot.path.clear();
      slot.bound = false;
      slot.touched = false;
      bump_generation(slot);
    }
    return false;
  }
  if (slot.bound && slot.path == p && slot.identity == identity) return true;
  config_check_digest_set_free(&slot.committed);
  config_check_digest_set_free(&slot.pending);
  slot.touched = false;
  slot.path = p;
  slot.identity = identity;
  slot.bound = true;
  bump_generation(slot);
  return true;
}

// mbed TLS rather than OpenSSL: the digest needs no provider set-up, so an
// apply leaves OpenSSL's pages untouched (about 2 MiB of resident memory).
bool sha256(const char *text, size_t length, ConfigCheckDigest *out) {
  static_assert(std::tuple_size_v<ConfigCheckDigest> == 32);
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_sha256(bytes, length, out->data(), 0) == 0;
#else
  return mbedtls_sha256_ret(bytes, length, out->data(), 0) == 0;
#endif
}

}  // namespace

uint64_t config_check_digest_hash(const ConfigCheckDigest &digest) {
  uint64_t hash = FNV_BASIS;
  for (uint8_t byte : digest) hash = (hash ^ byte) * FNV_PRIME;
  return hash;
}

bool config_check_digest_set_contains(const DigestSet *set, const ConfigCheckDigest &digest) {
  if (!set || set->count == 0 || set->buckets.empty()) return false;
  size_t b = config_check_digest_hash(digest) & (set->buckets.size() - 1);
  for (int32_t i = set->buckets[b]; i >= 0; i = set->next[static_cast<size_t>(i)])
    if (set->digests[static_cast<size_t>(i)] == digest) return true;
  return false;
}

void config_check_digest_set_add(DigestSet *set, const ConfigCheckDigest &digest) {
  if (!set || set->count >= CONFIG_CHECK_MAX_DIGESTS || config_check_digest_set_contains(set, digest)) return;
  if (set->digests.capacity() == 0) {
    set->digests.reserve(INITIAL_CAPACITY);
    set->next.reserve(INITIAL_CAPACITY);
  }
  size_t buckets = set->buckets.empty() ? INITIAL_BUCKETS : set->buckets.size();
  while (buckets * 3 < (static_cast<size_t>(set->count) + 1) * 4) buckets *= 2;
  set->digests.push_back(digest);
  set->next.push_back(-1);
  if (buckets != set->buckets.size()) rebucket(set, buckets);
  size_t b = config_check_digest_hash(digest) & (buckets - 1);
  set->next[set->count] = set->buckets[b];
  set->buckets[b] = static_cast<int32_t>(set->count);
  ++set->count;
}

void config_check_digest_set_free(DigestSet *set) {
  if (set) *set = DigestSet{};
}

int config_check_cache_lookup(uint32_t engine, const char *binary_path, const char *text, size_t length,
                              ConfigCheckTicket *ticket, bool *hit) {
  if (ticket) *ticket = ConfigCheckTicket{};
  if (hit) *hit = false;
  if (engine > CONFIG_CHECK_XRAY || !binary_path || !text || length == 0) return -1;
  ConfigCheckDigest digest;
  if (!sha256(text, length, &digest)) return -1;
  kx_lock_guard lock(g_cache.lock);
  ConfigCheckCache &slot = g_cache.slots[engine];
  if (!bind_path(slot, binary_path)) return -1;
  bool found = config_check_digest_set_contains(&slot.committed, digest);
  if (g_cache.depth > 0) {
    slot.touched = true;
    if (found)
      config_check_digest_set_add(&slot.pending, digest);
    else
      found = config_check_digest_set_contains(&slot.pending, digest);
  }
  if (hit) *hit = found;
  if (ticket) *ticket = ConfigCheckTicket{engine, digest, slot.generation, 1};
  return 0;
}

void config_check_cache_store(const char *binary_path, const ConfigCheckTicket &ticket) {
  if (!binary_path || !ticket.valid || ticket.engine > CONFIG_CHECK_XRAY) return;
  kx_lock_guard lock(g_cache.lock);
  ConfigCheckCache &slot = g_cache.slots[ticket.engine];
  if (!bind_path(slot, binary_path) || slot.generation != ticket.generation) return;
  if (g_cache.depth > 0) {
    config_check_digest_set_add(&slot.pending, ticket.digest);
    slot.touched = true;
  } else {
    config_check_digest_set_add(&slot.committed, ticket.digest);
  }
}

void config_check_cache_invalidate(uint32_t engine) {
  if (engine > CONFIG_CHECK_XRAY) return;
  kx_lock_guard lock(g_cache.lock);
  if (g_cache.depth == 0) return;
  config_check_digest_set_free(&g_cache.slots[engine].pending);
  g_cache.slots[engine].touched = true;
}

void config_check_cache_batch_begin() {
  kx_lock_guard lock(g_cache.lock);
  if (g_cache.depth++ > 0) return;
  g_cache.discard = false;
  for (ConfigCheckCache &slot : g_cache.slots) {
    config_check_digest_set_free(&slot.pending);
    slot.touched = false;
  }
}

void config_check_cache_batch_end(bool success) {
  bool committed = false;
  {
    kx_lock_guard lock(g_cache.lock);
    if (g_cache.depth == 0) return;
    if (!success) g_cache.discard = true;
    if (--g_cache.depth > 0) return;
    for (ConfigCheckCache &slot : g_cache.slots) {
      if (!g_cache.discard && slot.touched) {
        slot.committed = std::move(slot.pending);
        committed = true;
      }
      config_check_digest_set_free(&slot.pending);
      slot.touched = false;
    }
    g_cache.discard = false;
  }
  if (config_check_commit_fn hook = g_cache.commit_hook.load(); committed && hook) hook();
}

std::vector<ConfigCheckSlotImage> config_check_cache_snapshot() {
  std::vector<ConfigCheckSlotImage> images;
  kx_lock_guard lock(g_cache.lock);
  for (uint32_t engine = 0; engine <= CONFIG_CHECK_XRAY; ++engine) {
    const ConfigCheckCache &slot = g_cache.slots[engine];
    if (!slot.bound) continue;
    ConfigCheckSlotImage image;
    image.engine = engine;
    image.path = slot.path;
    image.identity = slot.identity;
    image.digests.assign(slot.committed.digests.begin(), slot.committed.digests.begin() + slot.committed.count);
    images.push_back(std::move(image));
  }
  return images;
}

int config_check_cache_restore(const ConfigCheckSlotImage &image) {
  if (image.engine > CONFIG_CHECK_XRAY || image.path.empty()) return 0;
  BinaryIdentity now;
  if (!binary_identity_stat(image.path, &now) || !(now == image.identity)) return 0;
  kx_lock_guard lock(g_cache.lock);
  ConfigCheckCache &slot = g_cache.slots[image.engine];
  if (slot.bound) return 0;
  if (!bind_path(slot, image.path.c_str())) return 0;
  // The binary may have changed between the two readings: then the image
  // belongs to another binary and is not taken.
  if (!(slot.identity == image.identity)) return 0;
  for (const ConfigCheckDigest &digest : image.digests) config_check_digest_set_add(&slot.committed, digest);
  return 1;
}

void config_check_cache_set_commit_hook(config_check_commit_fn fn) { g_cache.commit_hook.store(fn); }
