// The keyed hash of the process's tables (see seeded_hash.h).
#include "platform/seeded_hash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace {

struct hash_key {
  uint64_t k0 = 0, k1 = 0;
};

// Without the kernel's random source (a kernel that lacks the call, or one
// that has not gathered its entropy yet this early) the key still differs
// per process and per start: the clock, the process id and where the
// loader placed the program and its stack.
hash_key fallback_key() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int on_stack = 0;
  hash_key key;
  key.k0 = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 32) ^
           reinterpret_cast<uintptr_t>(&on_stack);
  key.k1 = (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&fallback_key) ^ key.k0 * 3;
  return key;
}

hash_key draw_key() {
  hash_key key;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) return key;
  return fallback_key();
}

const hash_key &process_key() {
  static const hash_key key = draw_key();
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13) ^ v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17) ^ v[2];
  v[2] = rotl(v[2], 32);
}

constexpr int kFinalRounds = 3;

}  // namespace

seeded_hasher::seeded_hasher() {
  const hash_key &key = process_key();
  v_[0] = key.k0 ^ 0x736f6d6570736575ULL;
  v_[1] = key.k1 ^ 0x646f72616e646f6dULL;
  v_[2] = key.k0 ^ 0x6c7967656e657261ULL;
  v_[3] = key.k1 ^ 0x7465646279746573ULL;
}

void seeded_hasher::add(unsigned char byte) {
  word_ |= static_cast<uint64_t>(byte) << (8 * (length_ & 7));
  if ((++length_ & 7) != 0) return;
  v_[3] ^= word_;
  sip_round(v_);
  v_[0] ^= word_;
  word_ = 0;
}

void seeded_hasher::add(std::string_view bytes) {
  for (char c : bytes) add(static_cast<unsigned char>(c));
}

uint64_t seeded_hasher::value() const {
  uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  const uint64_t last = word_ | (length_ << 56);
  v[3] ^= last;
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < kFinalRounds; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

uint64_t seeded_hash(std::string_view bytes) {
  seeded_hasher h;
  h.add(bytes);
  return h.value();
}

uint64_t seeded_hash(uint64_t number) {
  seeded_hasher h;
  for (int i = 0; i < 8; ++i) h.add(static_cast<unsigned char>(number >> (8 * i)));
  return h.value();
}
