// One nft transaction built from command lines and applied at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct nft_batch {
  std::vector<std::string> lines;
  bool failed = false;  // sticky: a failed add fails the whole batch
};
using nft_batch_ptr = std::unique_ptr<nft_batch>;

nft_batch_ptr nft_batch_begin();
// Appends one printf-formatted command line: 0, or -1 (sticky error).
int nft_batch_add(nft_batch *batch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Discards the batch.
void nft_batch_abort(nft_batch_ptr batch);
// Applies it (consuming the batch): 0 on success, -1 on error.
int nft_batch_apply(nft_batch_ptr batch);
