// One nft transaction: command lines written into a private file while the
// builder runs, read back once and applied as a single script, so the whole
// group of changes is accepted or rejected as one. A failed batch is copied
// aside for inspection. The elements of large interval sets ride beside the
// script: they go in over the bulk element path right after it, since nft
// text costs seconds and hundreds of megabytes for a long list.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "firewall/nft_intervals.h"

constexpr size_t NFT_BATCH_TEXT_MAX = 52428800;  // 50 MiB read back for apply
constexpr const char *NFT_FAILED_BATCH_DIR = "/tmp/kestrelix/nft_failed";
constexpr const char *NFT_FAILED_BATCH_FILE = "/tmp/kestrelix/nft_failed/last_batch.nft";

// The elements of one interval set of the table, sorted and merged.
struct nft_element_load {
  std::string set;
  bool ipv6 = false;
  std::vector<nft_interval> intervals;
};

struct nft_batch {
  FILE *stream = nullptr;  // open for writing until apply reads it back
  std::string path;        // mkstemp file; removed with the batch
  int command_count = 0;
  bool error = false;      // sticky: a failed write fails every later add and the apply
  std::vector<nft_element_load> loads;  // after the script, in this order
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
// Queues the intervals (any order, overlaps allowed) as the elements of the
// interval set `set`, which the script declares; they are merged here. A
// content line goes into the script, so its text (and fingerprint) changes
// with the elements. 0, or -1 (sticky error).
int nft_batch_add_intervals(nft_batch *batch, const std::string &set, bool ipv6, std::vector<nft_interval> intervals);
// The text so far (1 byte .. 50 MiB); 0, or -1 with out empty. Does not
// consume the batch.
int nft_batch_read_text(nft_batch *batch, std::string &out);
// The text with each queued load as an "add element" command in the place
// of its content line: the whole batch as one `nft -f` script. 0, or -1 with out empty.
int nft_batch_render(nft_batch *batch, std::string &out);
// Discards the batch; null is a no-op.
void nft_batch_abort(nft_batch_ptr batch);
// Applies and consumes the batch: the script, then each queued element
// load. 0 on success or for an empty batch; -1 when the script is refused
// (the previous ruleset stays in force) or a load is refused (the script's
// ruleset stays, that set holds none of its elements).
int nft_batch_apply(nft_batch_ptr batch);
// Copies the batch file to NFT_FAILED_BATCH_FILE; `reason` prefixes the logs.
void nft_batch_preserve_failed(nft_batch *batch, const char *reason);
