// The batch is built on disk, not in memory: a whole table with many
// thousands of elements is one script, read back only once, at apply.
#include "firewall/nft_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "firewall/nft_backend.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_manager.h"
#include "lists/list_registries.h"
#include "platform/fallible_alloc.h"
#include "platform/malloc_policy.h"

namespace {
constexpr const char *kModule = "nft_manager";
constexpr const char *kTemplate = "/var/run/kestrelix.nft.XXXXXX";
// Both set properties must be separate statements; the comma form is
// refused before nftables sees it.
constexpr const char *kBadSetSyntax = "flags interval, auto-merge;";
// The script's line standing for one queued element load.
constexpr const char *kContentLine = "# kestrelix elements ";
// Element loads of at least this many intervals leave enough freed memory
// behind to be worth handing back to the system.
constexpr size_t kLargeLoadIntervals = 65536;

}  // namespace

nft_batch::~nft_batch() {
  if (stream) fclose(stream);
  if (!path.empty()) unlink(path.c_str());
}

nft_batch_ptr nft_batch_begin() {
  logger_trace_enter(kModule, "nft_batch_begin");
  auto batch = std::make_unique<nft_batch>();
  std::string tmpl = env_path(kTemplate);
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create batch temp file template %s: %s", tmpl.c_str(),
               strerror(errno));
    logger_trace_exit(kModule, "nft_batch_begin", -1);
    return nullptr;
  }
  batch->path = tmpl;
  batch->stream = fdopen(fd, "w");
  if (!batch->stream) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open batch file stream %s: %s", tmpl.c_str(), strerror(errno));
    close(fd);
    logger_trace_exit(kModule, "nft_batch_begin", -1);
    return nullptr;  // the destructor unlinks the file
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Started nft batch: %s", batch->path.c_str());
  logger_trace_exit(kModule, "nft_batch_begin", 0);
  return batch;
}

int nft_batch_add(nft_batch *batch, const char *fmt, ...) {
  if (!batch || batch->error || !batch->stream) return -1;
  char small[512];
  std::string large;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write to batch file");
    batch->error = true;
    return -1;
  }
  const char *line = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n) + 1);
    va_start(ap, fmt);
    vsnprintf(large.data(), large.size(), fmt, ap);
    va_end(ap);
    line = large.data();
  }
  const size_t len = static_cast<size_t>(n);
  if (batch->use != nft_line_use::script) {
    uint64_t h = batch->fingerprint_state;
    for (size_t i = 0; i < len; i++) h = (h * 33) ^ static_cast<unsigned char>(line[i]);
    batch->fingerprint_state = (h * 33) ^ static_cast<unsigned char>('\n');
  }
  if (batch->use == nft_line_use::fingerprint) return 0;
  if (fwrite(line, 1, len, batch->stream) != len || ferror(batch->stream)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write to batch file");
    batch->error = true;
    return -1;
  }
  if (fputc('\n', batch->stream) == EOF) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write newline");
    batch->error = true;
    return -1;
  }
  batch->command_count++;
  return 0;
}

int nft_batch_add_intervals(nft_batch *batch, const std::string &set, nft_interval_list_ptr intervals,
                            nft_load_owner owner) {
  if (!batch || batch->error) return -1;
  if (!intervals) {
    // The collector's memory was refused: a set without its elements would
    // pass for the list.
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to queue the elements of set %s: memory refused", set.c_str());
    batch->error = true;
    return -1;
  }
  if (intervals->empty()) return 0;
  if (nft_batch_add(batch, "%s%s %zu %016llx", kContentLine, set.c_str(), intervals->size(),
                    static_cast<unsigned long long>(intervals->digest())) != 0)
    return -1;
  // A line of the fingerprint alone loads nothing.
  if (batch->use != nft_line_use::fingerprint) batch->loads.push_back({set, std::move(intervals), std::move(owner)});
  return 0;
}

int nft_batch_add_intervals(nft_batch *batch, const std::string &set, nft_interval_list_ptr intervals) {
  return nft_batch_add_intervals(batch, set, std::move(intervals), {});
}

int nft_batch_read_text(nft_batch *batch, std::string &out) {
  out.clear();
  if (!batch || batch->error || batch->path.empty()) return -1;
  if (batch->stream && fflush(batch->stream) != 0) return -1;
  int fd = open(batch->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > NFT_BATCH_TEXT_MAX) {
    close(fd);
    return -1;
  }
  if (!alloc_try_resize(&out, static_cast<size_t>(st.st_size))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for nft batch (%lld bytes)",
               static_cast<long long>(st.st_size));
    close(fd);
    return -1;
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != out.size()) {
    out.clear();
    return -1;
  }
  return 0;
}

int nft_batch_render(nft_batch *batch, std::string &out) {
  std::string text;
  if (nft_batch_read_text(batch, text) != 0) return -1;
  // Each content line becomes its set's elements, in place.
  out.clear();
  size_t next = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (text.compare(at, strlen(kContentLine), kContentLine) == 0 && next < batch->loads.size()) {
      const nft_element_load &l = batch->loads[next++];
      if (!nft_intervals_command_append(out, NFT_TABLE, l.set.c_str(), *l.intervals) || !alloc_try_append(&out, "\n", 1)) {
        out.clear();
        return -1;
      }
    } else if (!alloc_try_append(&out, text.data() + at, end - at)) {
      out.clear();
      return -1;
    }
    at = end;
  }
  return 0;
}

uint64_t nft_batch_text_fingerprint(const std::string &text) {
  uint64_t h = 5381;
  for (unsigned char ch : text) h = (h * 33) ^ ch;
  return (h * 33) ^ 0x1f;
}

uint64_t nft_batch_fingerprint(const nft_batch *batch) {
  if (!batch || batch->error) return 0;
  return (batch->fingerprint_state * 33) ^ 0x1f;
}

void nft_batch_abort(nft_batch_ptr batch) {
  if (!batch) return;
  logger_trace_enter(kModule, "nft_batch_abort");
  batch.reset();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Batch aborted");
  logger_trace_exit(kModule, "nft_batch_abort", 0);
}

void nft_batch_preserve_failed(nft_batch *batch, const char *reason) {
  if (!batch || batch->path.empty()) return;
  if (batch->stream && fflush(batch->stream) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to flush nft batch before preserve: %s", strerror(errno));
  std::string dir = env_path(NFT_FAILED_BATCH_DIR);
  std::string dst = env_path(NFT_FAILED_BATCH_FILE);
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to create debug directory %s", reason, dir.c_str());
    return;
  }
  if (file_copy(batch->path.c_str(), dst.c_str()) != 0) {
    unlink(dst.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to preserve nft batch %s -> %s", reason, batch->path.c_str(),
               dst.c_str());
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "%s saved in %s", reason, NFT_FAILED_BATCH_FILE);
}

namespace {
// A refused load leaves its set empty: the load may have left part of the
// list behind (its undo can be refused too), and a live table's set still
// holds what the last apply put there. Its owner's list is named and noted
// missing. False when the set cannot be emptied: what it holds is unknown.
bool leave_refused_set_empty(const nft_element_load &l, const std::string &err) {
  logger_log(LOG_LEVEL_ERR, kModule, "Element load into set %s refused: %s", l.set.c_str(), err.c_str());
  if (nft_flush_set(l.set.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Set %s cannot be emptied after its refused load: the table is not applied",
               l.set.c_str());
    return false;
  }
  if (!l.owner.section.empty())
    lists_report_not_applied(kModule, l.owner.section, l.owner.list, l.owner.source, LISTS_SET_LOAD_REFUSED);
  return true;
}

// The queued element loads, in order, in one load window; each set's
// intervals are freed once they are in, or once its refusal is settled.
int load_elements(nft_batch &batch, size_t &refused) {
  if (batch.loads.empty()) return 0;
  nft_load_window window;
  for (nft_element_load &l : batch.loads) {
    std::string err;
    if (nft_backend_current().load_intervals(NFT_TABLE, l.set.c_str(), *l.intervals, &err) == 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %zu intervals into set %s", l.intervals->size(), l.set.c_str());
    } else {
      ++refused;
      if (!leave_refused_set_empty(l, err)) return -1;
    }
    l.intervals.reset();
  }
  return 0;
}

int refuse(nft_batch_ptr batch, const char *reason) {
  nft_batch_preserve_failed(batch.get(), reason);
  nft_batch_abort(std::move(batch));
  return logger_trace_exit(kModule, "nft_batch_apply", -1);
}
}  // namespace

int nft_batch_apply(nft_batch_ptr batch, size_t *refused) {
  logger_trace_enter(kModule, "nft_batch_apply");
  if (refused) *refused = 0;
  if (!batch) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid context");
    return logger_trace_exit(kModule, "nft_batch_apply", -1);
  }
  if (batch->error) {
    logger_log(LOG_LEVEL_ERR, kModule, "Batch has errors, aborting");
    return refuse(std::move(batch), "Failed nft batch");
  }
  if (batch->command_count == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Empty batch, nothing to apply");
    nft_batch_abort(std::move(batch));
    return logger_trace_exit(kModule, "nft_batch_apply", 0);
  }
  if (batch->stream) {
    int rc = fclose(batch->stream);
    batch->stream = nullptr;
    if (rc != 0) batch->error = true;
  }
  std::string text;
  if (nft_batch_read_text(batch.get(), text) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read batch file for apply");
    batch->error = false;  // the file itself is what gets preserved
    return refuse(std::move(batch), "Unreadable nft batch");
  }
  if (text.find(kBadSetSyntax) != std::string::npos) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Refusing to apply nft batch: found invalid set syntax 'flags interval, auto-merge;'; use "
               "'flags interval; auto-merge;'");
    return refuse(std::move(batch), "Invalid nft batch");
  }
  std::string err;
  int rc = nft_backend_current().run(text, nullptr, &err);
  if (rc != 0) {
    if (!err.empty()) {
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      logger_log(LOG_LEVEL_ERR, "nft_wrapper", "nft apply error: %s", err.c_str());
    }
    logger_log(LOG_LEVEL_ERR, kModule, "Batch apply failed");
    return refuse(std::move(batch), "Failed nft batch apply");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Applied nft batch: %d commands", batch->command_count);
  size_t loaded = 0;
  for (const nft_element_load &l : batch->loads) loaded += l.intervals->size();
  size_t refused_loads = 0;
  if (load_elements(*batch, refused_loads) != 0) return refuse(std::move(batch), "Failed nft element load");
  batch.reset();
  if (refused) *refused = refused_loads;
  if (loaded >= kLargeLoadIntervals) malloc_policy_release();
  return logger_trace_exit(kModule, "nft_batch_apply", 0);
}
