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

// Whose elements a load carries: the section and the list they come from
// and the list's file, so that a set the kernel refuses costs that list of
// that section alone. No section: a set of the table itself.
struct nft_load_owner {
  std::string section;
  std::string list;
  std::string source;
};

// The elements of one interval set of the table, sorted and merged; the
// list may be shared with other sets (and with a cache) and is never
// changed.
struct nft_element_load {
  std::string set;
  nft_interval_list_ptr intervals;
  nft_load_owner owner;
};

// Where a line goes. A live rebuild reaches the same table as a fresh
// build by other steps; the fingerprint follows the fresh build's lines
// alone, so it names the table whichever way it is built.
enum class nft_line_use { both, script, fingerprint };

struct nft_batch {
  FILE *stream = nullptr;  // open for writing until apply reads it back
  std::string path;        // mkstemp file; removed with the batch
  int command_count = 0;
  bool error = false;      // sticky: a failed write fails every later add and the apply
  std::vector<nft_element_load> loads;  // after the script, in this order
  nft_line_use use = nft_line_use::both;  // of the lines added now
  uint64_t fingerprint_state = 5381;      // over the fingerprint's lines so far
  nft_batch() = default;
  nft_batch(const nft_batch &) = delete;
  nft_batch &operator=(const nft_batch &) = delete;
  ~nft_batch();  // closes the stream and removes the file
};
using nft_batch_ptr = std::unique_ptr<nft_batch>;

// A new batch with its file created in /var/run; null on failure.
nft_batch_ptr nft_batch_begin();
// Lines added while one lives go only where it says; the use before comes
// back with its end.
class nft_batch_lines {
 public:
  nft_batch_lines(nft_batch *batch, nft_line_use use) : batch_(batch), before_(batch->use) { batch->use = use; }
  ~nft_batch_lines() { batch_->use = before_; }
  nft_batch_lines(const nft_batch_lines &) = delete;
  nft_batch_lines &operator=(const nft_batch_lines &) = delete;

 private:
  nft_batch *batch_;
  nft_line_use before_;
};

// Appends one printf-formatted command line: 0, or -1 (sticky error).
int nft_batch_add(nft_batch *batch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Queues the intervals as the elements of the interval set `set`, which the
// script declares, on behalf of `owner`. A content line goes into the
// script, so its text (and fingerprint) changes with the elements. An empty
// list queues nothing; none (a collector whose memory was refused) is a
// write error. 0, or -1 (sticky error).
int nft_batch_add_intervals(nft_batch *batch, const std::string &set, nft_interval_list_ptr intervals,
                            nft_load_owner owner);
// The same for a set of the table itself (no list of a section): a refused
// load is named by its set alone.
int nft_batch_add_intervals(nft_batch *batch, const std::string &set, nft_interval_list_ptr intervals);
// The text so far (1 byte .. 50 MiB); 0, or -1 with out empty. Does not
// consume the batch.
int nft_batch_read_text(nft_batch *batch, std::string &out);
// The text with each queued load as an "add element" command in the place
// of its content line: the whole batch as one `nft -f` script. 0, or -1 with out empty.
int nft_batch_render(nft_batch *batch, std::string &out);
// The fingerprint of the fresh build's text: for a batch built fresh the
// same as nft_batch_text_fingerprint of its text. 0 after a write error.
uint64_t nft_batch_fingerprint(const nft_batch *batch);
// The fingerprint function of a batch text.
uint64_t nft_batch_text_fingerprint(const std::string &text);
// Discards the batch; null is a no-op.
void nft_batch_abort(nft_batch_ptr batch);
// Applies and consumes the batch: the script, then each queued element
// load. 0 on success or for an empty batch; -1 when the script is refused
// (the previous ruleset stays in force). A refused load costs its set
// alone: the set is emptied, its owner's list named and noted missing
// (lists_report_not_applied), the other sets load, and `refused` (when
// given) counts it. -1 too when such a set cannot be emptied: it may hold
// part of its list, so the table is not one to keep.
int nft_batch_apply(nft_batch_ptr batch, size_t *refused = nullptr);
// Copies the batch file to NFT_FAILED_BATCH_FILE; `reason` prefixes the logs.
void nft_batch_preserve_failed(nft_batch *batch, const char *reason);
