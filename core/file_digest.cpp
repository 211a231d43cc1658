// File digests (see file_digest.h).
#include "core/file_digest.h"

#include <fcntl.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/unique_fd.h"

namespace {

constexpr size_t kBlockSize = 4096;  // a page: fits any thread's stack
constexpr size_t kDigestBytes = 32;
constexpr size_t kMd5Bytes = 16;

// The streaming calls were renamed in mbed TLS 3.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
int sha_starts(mbedtls_sha256_context *c) { return mbedtls_sha256_starts(c, 0); }
int sha_update(mbedtls_sha256_context *c, const unsigned char *d, size_t n) { return mbedtls_sha256_update(c, d, n); }
int sha_finish(mbedtls_sha256_context *c, unsigned char *out) { return mbedtls_sha256_finish(c, out); }
int md5_starts(mbedtls_md5_context *c) { return mbedtls_md5_starts(c); }
int md5_update(mbedtls_md5_context *c, const unsigned char *d, size_t n) { return mbedtls_md5_update(c, d, n); }
int md5_finish(mbedtls_md5_context *c, unsigned char *out) { return mbedtls_md5_finish(c, out); }
#else
int sha_starts(mbedtls_sha256_context *c) { return mbedtls_sha256_starts_ret(c, 0); }
int sha_update(mbedtls_sha256_context *c, const unsigned char *d, size_t n) {
  return mbedtls_sha256_update_ret(c, d, n);
}
int sha_finish(mbedtls_sha256_context *c, unsigned char *out) { return mbedtls_sha256_finish_ret(c, out); }
int md5_starts(mbedtls_md5_context *c) { return mbedtls_md5_starts_ret(c); }
int md5_update(mbedtls_md5_context *c, const unsigned char *d, size_t n) { return mbedtls_md5_update_ret(c, d, n); }
int md5_finish(mbedtls_md5_context *c, unsigned char *out) { return mbedtls_md5_finish_ret(c, out); }
#endif

// Owns the context for the length of one digest.
struct sha256_context {
  mbedtls_sha256_context c;
  sha256_context() { mbedtls_sha256_init(&c); }
  ~sha256_context() { mbedtls_sha256_free(&c); }
  sha256_context(const sha256_context &) = delete;
  sha256_context &operator=(const sha256_context &) = delete;
};
struct md5_context {
  mbedtls_md5_context c;
  md5_context() { mbedtls_md5_init(&c); }
  ~md5_context() { mbedtls_md5_free(&c); }
  md5_context(const md5_context &) = delete;
  md5_context &operator=(const md5_context &) = delete;
};

// Hands the file's bytes to `update` a block at a time; false on a read
// error or a refused update.
template <class Update>
bool read_blocks(int fd, Update update) {
  unsigned char block[kBlockSize];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!update(block, static_cast<size_t>(n))) return false;
  }
}

bool digest_fd(int fd, unsigned char *digest) {
  sha256_context ctx;
  return sha_starts(&ctx.c) == 0 &&
         read_blocks(fd, [&ctx](const unsigned char *d, size_t n) { return sha_update(&ctx.c, d, n) == 0; }) &&
         sha_finish(&ctx.c, digest) == 0;
}

bool digest_bytes(std::string_view bytes, unsigned char *digest) {
  sha256_context ctx;
  return sha_starts(&ctx.c) == 0 &&
         sha_update(&ctx.c, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) == 0 &&
         sha_finish(&ctx.c, digest) == 0;
}

void append_hex(const unsigned char *digest, std::string *out, size_t bytes = kDigestBytes) {
  static const char *const hex = "0123456789abcdef";
  out->reserve(2 * bytes);
  for (size_t i = 0; i < bytes; ++i) {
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

file_digest_status file_md5_hex(const char *path, std::string *out) {
  out->clear();
  unique_fd fd(path && *path ? open(path, O_RDONLY | O_CLOEXEC) : -1);
  if (!fd) return file_digest_status::unopenable;
  md5_context ctx;
  unsigned char digest[kMd5Bytes];
  bool ok = md5_starts(&ctx.c) == 0 &&
            read_blocks(fd.get(), [&ctx](const unsigned char *d, size_t n) { return md5_update(&ctx.c, d, n) == 0; });
  ok = close(fd.release()) == 0 && ok && md5_finish(&ctx.c, digest) == 0;
  if (!ok) return file_digest_status::unreadable;
  append_hex(digest, out, kMd5Bytes);
  return file_digest_status::ok;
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
