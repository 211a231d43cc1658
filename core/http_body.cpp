// The capped sink of every kept body (see http_body.h).
#include "core/http_body.h"

#include <unistd.h>

#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"

namespace {

// False when `more` bytes would leave less than the reserve free.
bool room_for(http_body_t *b, unsigned long long more) {
  unsigned long long free_bytes = 0;
  if (!fd_free_bytes(fileno(b->file), &free_bytes)) return true;
  if (free_bytes >= HTTP_DOWNLOAD_FREE_RESERVE && free_bytes - HTTP_DOWNLOAD_FREE_RESERVE >= more) return true;
  b->free_bytes = free_bytes;
  b->refusal = http_body_refusal::no_space;
  return false;
}

// The announced length, before anything is kept: past the cap or, for a
// file, beyond the free space, the transfer ends here.
bool announced_length_fits(http_body_t *b) {
  curl_off_t announced = -1;
  if (!b->curl || curl_easy_getinfo(b->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced < 0)
    return true;
  b->announced = announced;
  if (static_cast<unsigned long long>(announced) > b->cap) {
    b->refusal = http_body_refusal::too_large;
    return false;
  }
  return !b->file || room_for(b, static_cast<unsigned long long>(announced));
}

size_t write_file(http_body_t *b, const char *data, size_t n) {
  if (b->announced < 0 && b->kept + n - b->room_checked_at >= HTTP_DOWNLOAD_ROOM_CHECK_BYTES) {
    if (!room_for(b, n)) return 0;
    b->room_checked_at = b->kept + n;
  }
  const size_t stored = fwrite(data, 1, n, b->file);
  b->kept += stored;
  return stored;
}

// Capacity counts the terminator, as a C buffer would: start at 4 KiB,
// double, never beyond the cap plus its NUL. Only what has arrived sets the
// size until HTTP_BODY_TRUSTED bytes are in: an announced length is a
// server's claim, not a reason to take the memory before the bytes come.
size_t grown_capacity(const http_body_t &b, size_t total) {
  const size_t capacity = b.data.capacity() + 1;
  size_t grown = capacity < HTTP_BODY_INITIAL ? HTTP_BODY_INITIAL : capacity;
  while (grown < total + 1) grown *= 2;
  const unsigned long long announced = b.announced > 0 ? static_cast<unsigned long long>(b.announced) : 0;
  if (total >= HTTP_BODY_TRUSTED && announced >= total && announced <= b.cap && announced + 1 > grown &&
      alloc_can_hold(announced + 1))
    grown = announced + 1;
  return grown > b.cap + 1 ? b.cap + 1 : grown;
}

size_t write_memory(http_body_t *b, const char *data, size_t n) {
  const size_t total = b->kept + n;
  if (total + 1 > b->data.capacity() + 1) {
    const size_t grown = grown_capacity(*b, total);
    if (!alloc_can_hold(grown)) {
      b->asked = grown;
      b->refusal = http_body_refusal::no_memory;
      return 0;
    }
    // A fresh string reserves exactly what is asked (growing one in place
    // may round up to twice its size), so the cap holds for the memory too.
    std::string bigger;
    bigger.reserve(grown - 1);
    bigger.append(b->data);
    b->data.swap(bigger);
  }
  b->data.append(data, n);
  b->kept = total;
  return n;
}

size_t body_write_cb(char *data, size_t size, size_t count, void *userp) {
  auto *b = static_cast<http_body_t *>(userp);
  if (b->first_chunk) {
    b->first_chunk = false;
    if (!announced_length_fits(b)) return 0;
  }
  size_t n = 0;
  // A product past every size is past the cap.
  if (__builtin_mul_overflow(size, count, &n) || n > b->cap - b->kept) {
    b->refusal = http_body_refusal::too_large;
    return 0;
  }
  if (n == 0) return 0;
  return b->file ? write_file(b, data, n) : write_memory(b, data, n);
}

}  // namespace

void http_body_attach(CURL *curl, http_body_t *body) {
  body->curl = curl;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
}

int http_body_restart(http_body_t *body) {
  body->kept = 0;
  body->room_checked_at = 0;
  body->first_chunk = true;
  body->announced = -1;
  body->data.clear();
  if (!body->file) return 0;
  fflush(body->file);
  rewind(body->file);
  return ftruncate(fileno(body->file), 0) == 0 ? 0 : -1;
}

void http_body_log_refusal(const http_body_t &body, const char *module) {
  if (body.refusal == http_body_refusal::too_large)
    logger_log(LOG_LEVEL_ERR, module, "Response size exceeds maximum (%zu bytes)", body.cap);
  else if (body.refusal == http_body_refusal::no_memory)
    logger_log(LOG_LEVEL_ERR, module, "Failed to allocate %zu bytes for response", body.asked);
}
