// One nft transaction: command lines written into a private file while the
// builder runs, read back once and applied as a single script, so the whole
// group of changes is accepted or rejected as one. A failed batch is copied
// aside for inspection.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

constexpr size_t NFT_BATCH_TEXT_MAX = 52428800;  // 50 MiB read back for apply
constexpr const char *NFT_FAILED_BATCH_DIR = "/tmp/kestrelix/nft_failed";
constexpr const char *NFT_FAILED_BATCH_FILE = "/tmp/kestrelix/nft_failed/last_batch.nft";

struct nft_batch {
  FILE *stream = nullptr;  // open for writing until apply reads it back
  std::string path;        // mkstemp file; removed with the batch
  int command_count = 0;
  bool error = false;      // sticky: a failed write fails every later add and the apply
  nft_batch() = default;
  nft_batch(const nft_batch &) = delete;
  nft_batch &operator=(const nft_batch &) = delete;
  ~nft_batch();  // closes the stream and removes the file
};
using nft_batch_ptr = std::unique_ptr<nft_batch>;

// A new batch with its file created in /var/run; null on failure.
nft_batch_ptr nft_batch_begin();
// Appends one printf-formatted command line: 0, or -1 (sticky error).
int nft_batch_add(nft_batch *batch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The text so far (1 byte .. 50 MiB); 0, or -1 with out empty. Does not
// consume the batch.
int nft_batch_read_text(nft_batch *batch, std::string &out);
// Discards the batch; null is a no-op.
void nft_batch_abort(nft_batch_ptr batch);
// Applies and consumes the batch: 0 on success or for an empty batch, -1
// otherwise (the previous ruleset stays in force).
int nft_batch_apply(nft_batch_ptr batch);
// Copies the batch file to NFT_FAILED_BATCH_FILE; `reason` prefixes the logs.
void nft_batch_preserve_failed(nft_batch *batch, const char *reason);
