// Batches are built here; applying them belongs to the nftables manager,
// which is not part of this build yet, so an apply always fails.
#include "firewall/nft_batch.h"

#include <cstdarg>
#include <cstdio>

#include "core/unavailable.h"

nft_batch_ptr nft_batch_begin() { return std::make_unique<nft_batch>(); }

int nft_batch_add(nft_batch *batch, const char *fmt, ...) {
  if (!batch) return -1;
  if (batch->failed) return -1;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    batch->failed = true;
    return -1;
  }
  std::string line(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  line.resize(static_cast<size_t>(n));
  batch->lines.push_back(std::move(line));
  return 0;
}

void nft_batch_abort(nft_batch_ptr) {}

int nft_batch_apply(nft_batch_ptr batch) {
  if (!batch || batch->failed) return -1;
  feature_unavailable("nft_manager", "the nft batch apply");
  return -1;
}
