// File digests (see file_digest.h).
#include "core/file_digest.h"

#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/unique_fd.h"

namespace {

constexpr size_t kBlockSize = 65536;
constexpr size_t kDigestBytes = 32;

// The streaming calls were renamed in mbed TLS 3.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
int sha_starts(mbedtls_sha256_context *c) { return mbedtls_sha256_starts(c, 0); }
int sha_update(mbedtls_sha256_context *c, const unsigned char *d, size_t n) { return mbedtls_sha256_update(c, d, n); }
int sha_finish(mbedtls_sha256_context *c, unsigned char *out) { return mbedtls_sha256_finish(c, out); }
#else
int sha_starts(mbedtls_sha256_context *c) { return mbedtls_sha256_starts_ret(c, 0); }
int sha_update(mbedtls_sha256_context *c, const unsigned char *d, size_t n) {
  return mbedtls_sha256_update_ret(c, d, n);
}
int sha_finish(mbedtls_sha256_context *c, unsigned char *out) { return mbedtls_sha256_finish_ret(c, out); }
#endif

// Owns the context for the length of one digest.
struct sha256_context {
  mbedtls_sha256_context c;
  sha256_context() { mbedtls_sha256_init(&c); }
  ~sha256_context() { mbedtls_sha256_free(&c); }
  sha256_context(const sha256_context &) = delete;
  sha256_context &operator=(const sha256_context &) = delete;
};

bool digest_fd(int fd, unsigned char *digest) {
  sha256_context ctx;
  if (sha_starts(&ctx.c) != 0) return false;
  unsigned char block[kBlockSize];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (sha_update(&ctx.c, block, static_cast<size_t>(n)) != 0) return false;
  }
  return sha_finish(&ctx.c, digest) == 0;
}

bool digest_bytes(std::string_view bytes, unsigned char *digest) {
  sha256_context ctx;
  return sha_starts(&ctx.c) == 0 &&
         sha_update(&ctx.c, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) == 0 &&
         sha_finish(&ctx.c, digest) == 0;
}

void append_hex(const unsigned char *digest, std::string *out) {
  static const char hex[] = "0123456789abcdef";
  out->reserve(SHA256_HEX_LENGTH);
  for (size_t i = 0; i < kDigestBytes; ++i) {
    out->push_back(hex[digest[i] >> 4]);
    out->push_back(hex[digest[i] & 15]);
  }
}

}  // namespace

int file_sha256_hex(const char *path, std::string *out) {
  out->clear();
  if (!path || !*path) return -1;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  unsigned char digest[kDigestBytes];
  if (!digest_fd(fd.get(), digest)) return -1;
  append_hex(digest, out);
  return 0;
}

int text_sha256_hex(std::string_view bytes, std::string *out) {
  out->clear();
  unsigned char digest[kDigestBytes];
  if (!digest_bytes(bytes, digest)) return -1;
  append_hex(digest, out);
  return 0;
}

bool sha256_hex_valid(const std::string &text) {
  if (text.size() != SHA256_HEX_LENGTH) return false;
  for (unsigned char c : text)
    if (!isxdigit(c)) return false;
  return true;
}

bool sha256_hex_equal(const std::string &a, const std::string &b) {
  if (!sha256_hex_valid(a) || !sha256_hex_valid(b)) return false;
  for (size_t i = 0; i < SHA256_HEX_LENGTH; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
