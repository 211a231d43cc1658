// The one door every body a transfer keeps comes in by: a sink with a cap
// that holds the body in memory or writes it into a file. Each growth of the
// memory is asked of the allocator first (platform/fallible_alloc.h) and the
// free space of a file's file system is watched, so a body past its cap
// (or announced past it), one the memory cannot hold and one the disk has
// no room for each end the transfer at that chunk, and the sink records
// which; the process goes on. Probes that only count or drop what arrives
// keep callbacks of their own (http_count_write_cb, http_discard_write_cb
// and the YouTube check's byte counter); every other transfer attaches a
// sink, and scripts/check-outside-bytes fails a body callback anywhere else.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t HTTP_MAX_BODY = 33554432;  // 32 MiB of content: the cap unless a caller sets its own
constexpr size_t HTTP_BODY_INITIAL = 4096;
constexpr size_t HTTP_BODY_TRUSTED = 65536;  // arrived before an announced length sizes the buffer
// Downloads land on the router's RAM (/tmp is memory): a body written into a
// file never leaves less than this free on its file system, so the rest of
// the system (logs, state, DNS lists) keeps room to work.
constexpr size_t HTTP_DOWNLOAD_FREE_RESERVE = 4u << 20;
// Without an announced length, free space is looked at again after every
// this many bytes received.
constexpr size_t HTTP_DOWNLOAD_ROOM_CHECK_BYTES = 1u << 20;

enum class http_body_refusal : uint8_t { none, too_large, no_memory, no_space };

// In memory the buffer grows from 4096 bytes by doubling as the body
// arrives, never beyond the cap; once HTTP_BODY_TRUSTED bytes have arrived, a
// growth goes straight to the length the answer announced: a growth copies
// what arrived into a new buffer and holds both at once, so doubling to the
// end would cost twice the body. An announced length past the cap, or
// (into a file) past the free space, ends the transfer before the first
// byte is kept.
struct http_body_t {
  size_t cap = HTTP_MAX_BODY;  // the most bytes kept
  FILE *file = nullptr;        // the body goes here when set, else into data
  std::string data;
  // What the transfer left:
  size_t kept = 0;            // bytes of the answer kept
  long long announced = -1;   // its Content-Length, -1 unknown
  http_body_refusal refusal = http_body_refusal::none;
  size_t asked = 0;                   // no_memory: the buffer the allocator refused
  unsigned long long free_bytes = 0;  // no_space: what the file system had free
  // The sink's own state.
  CURL *curl = nullptr;
  bool first_chunk = true;
  size_t room_checked_at = 0;

  size_t length() const { return kept; }
};

// Points the transfer's body at the sink.
void http_body_attach(CURL *curl, http_body_t *body);
// A redirect hop: the body starts again (a file is emptied). 0, or -1 when
// the file cannot be emptied.
int http_body_restart(http_body_t *body);
// The ERR line of a refused body kept in memory (nothing when none was):
// "Response size exceeds maximum (<cap> bytes)" or "Failed to allocate <n>
// bytes for response".
void http_body_log_refusal(const http_body_t &body, const char *module);
