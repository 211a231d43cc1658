// List file ranges read entry by entry and kept per piece of work (see
// nft_list_ranges.h).
#include "firewall/nft_list_ranges.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/validators.h"
#include "firewall/ruleset_items.h"
#include "lists/list_registries.h"
#include "lists/ruleset_reader.h"
#include "platform/process_wide.h"

namespace {

// Entries of an address file reduced to their network: what is longer than
// this prefix.
constexpr unsigned kReducedPrefix = 24;
constexpr unsigned kHostBits = 32 - kReducedPrefix;

// The file a cached read came from: a file replaced or rewritten since is
// read again.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const file_identity &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

bool identify(const std::string &path, file_identity &out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

struct cache_entry {
  std::string key;  // path, source and member
  file_identity file;
  nft_list_ranges_ptr ranges;
};

// What this piece of work read: a few lists, looked through in order.
struct work_cache {
  kx_mutex lock;
  std::vector<cache_entry> read GUARDED_BY(lock);

  cache_entry *find(const std::string &key) REQUIRES(lock) {
    for (cache_entry &e : read)
      if (e.key == key) return &e;
    return nullptr;
  }
};

work_cache &cache() { return process_wide<work_cache>(); }

// Where the entries left out as no address are kept: the reads' own list
// while the log shows DEBUG lines (the lines that name them), else none.
text_arena *skipped_list(nft_list_ranges &out) {
  return logger_get_level() >= LOG_LEVEL_DEBUG ? &out.skipped : nullptr;
}

void note_skipped(text_arena *skipped, std::string_view entry) {
  if (skipped) skipped->add(entry.substr(0, NFT_LIST_SKIPPED_SHOWN));
}

// The entries of a list, each into its family's collector.
class list_collector {
 public:
  explicit list_collector(text_arena *skipped = nullptr) : skipped_(skipped) {}
  // 1 taken, 0 no address (skipped), -1 the memory was refused (nothing
  // more is taken).
  int add(std::string_view entry);
  // Both families merged, with their counts; false when the memory was
  // refused.
  bool take(nft_list_family out[2]);
  // An interval of the family (the reduction's networks), counted by the
  // caller. False when the memory was refused.
  bool add_interval(int family, const nft_interval &interval) { return family_[family == 6 ? 1 : 0].add(interval); }

 private:
  nft_interval_collector family_[2]{nft_interval_collector(false), nft_interval_collector(true)};
  int accepted_[2] = {0, 0};
  bool refused_ = false;
  text_arena *skipped_;
};

int list_collector::add(std::string_view entry) {
  if (refused_) return -1;
  // The parse takes no text the address check refuses: that check only
  // tells, for what the parse left out, whether it is named as no address.
  const int f = entry.find(':') != std::string_view::npos ? 1 : 0;
  if (family_[f].add(entry)) {
    accepted_[f]++;
    return 1;
  }
  refused_ = family_[f].refused();
  if (refused_) return -1;
  if (!lists_is_valid_ip_or_cidr(entry)) note_skipped(skipped_, entry);
  return 0;
}

bool list_collector::take(nft_list_family out[2]) {
  bool whole = true;
  for (int f = 0; f < 2; f++) {
    out[f].intervals = family_[f].take_merged();
    out[f].accepted = accepted_[f];
    whole = whole && out[f].intervals;
  }
  return whole;
}

// An address file's entries with IPv4 addresses longer than the reduced
// prefix taken as their network: each network once, whatever number of
// addresses it held; shorter prefixes and IPv6 entries as they are.
struct reduced_collectors {
  explicit reduced_collectors(text_arena *skipped) : kept(skipped), skipped(skipped) {}
  list_collector kept;
  text_arena *skipped;
  packed_array<uint64_t> networks;  // address >> kHostBits, once per address
  int collected = 0;

  // False only when the memory was refused.
  bool add(std::string_view text) {
    if (!lists_is_valid_ip_or_cidr(text)) {
      note_skipped(skipped, text);
      return true;
    }
    collected++;
    const size_t slash = text.find('/');
    const unsigned prefix = slash == std::string_view::npos ? 32 : prefix_of(text.substr(slash + 1));
    if (text.find(':') != std::string_view::npos || (prefix >= 1 && prefix <= kReducedPrefix)) return kept.add(text) >= 0;
    nft_interval address;
    if (!nft_interval_parse(text.substr(0, slash), false, address)) return true;
    return networks.push_back(static_cast<uint64_t>(address.first >> kHostBits));
  }
  bool take(nft_list_family out[2], int &kept_count) {
    std::sort(networks.begin(), networks.end());
    const uint64_t *end = std::unique(networks.begin(), networks.end());
    const size_t distinct = static_cast<size_t>(end - networks.begin());
    for (size_t i = 0; i < distinct; i++) {
      const nft_addr first = static_cast<nft_addr>(networks[i]) << kHostBits;
      if (!kept.add_interval(4, nft_interval{first, first | ((1u << kHostBits) - 1)})) return false;
    }
    networks.clear();
    if (!kept.take(out)) return false;
    out[0].accepted += static_cast<int>(distinct);
    kept_count = out[0].accepted + out[1].accepted;
    return true;
  }

  // The prefix length written after '/' (digits only, as the validity check
  // made sure), capped above any family's.
  static unsigned prefix_of(std::string_view digits) {
    unsigned n = 0;
    for (char c : digits) n = std::min(n * 10 + static_cast<unsigned>(c - '0'), 1000u);
    return n;
  }
};

const char *failure_of(const ruleset_read_result &r) {
  if (r.stopped) return NFT_LIST_NO_MEMORY;
  return r.ok() ? nullptr : ruleset_read_error_text(r);
}

nft_list_ranges read_rule_set(const std::string &path) {
  nft_list_ranges out;
  // A file with rules is read through them: the top object's arrays are only
  // a fallback, so what they leave out is nobody's business.
  list_collector rules(skipped_list(out)), top;
  ruleset_read_result r = ruleset_read_entries(path.c_str(), RULESET_RULE_MEMBERS | RULESET_TOP_ARRAYS,
                                               [&](ruleset_entry_scope scope, std::string_view key, std::string_view text) {
                                                 if (scope == RULESET_TOP_ARRAYS) return top.add(text) >= 0;
                                                 return key != "ip_cidr" || rules.add(text) >= 0;
                                               });
  out.rules_seen = r.rules_seen;
  out.failure = failure_of(r);
  if (out.ok() && (!rules.take(out.entries) || !top.take(out.top_arrays))) out.failure = NFT_LIST_NO_MEMORY;
  return out;
}

nft_list_ranges read_grouped(const std::string &path, const char *member, bool reduce) {
  nft_list_ranges out;
  list_collector plain(skipped_list(out));
  reduced_collectors reduced(skipped_list(out));
  ruleset_read_result r = ruleset_read_entries(path.c_str(), RULESET_TOP_ARRAYS,
                                               [&](ruleset_entry_scope, std::string_view key, std::string_view text) {
                                                 if (member && key != member) return true;
                                                 return reduce ? reduced.add(text) : plain.add(text) >= 0;
                                               });
  out.failure = failure_of(r);
  if (!out.ok()) return out;
  out.collected = reduced.collected;
  if (!(reduce ? reduced.take(out.entries, out.kept) : plain.take(out.entries))) out.failure = NFT_LIST_NO_MEMORY;
  return out;
}

// A binary rule set's ranges through its item reader, which checked them
// (and keeps its own cache of the decompiled content): only the ranges are
// taken, and a file it cannot read says why.
nft_list_ranges read_binary(const std::string &path) {
  nft_list_ranges out;
  out.rules_seen = true;  // its ranges are those of its rules
  list_collector collected(skipped_list(out));
  bool refused = false;
  const int rc = ruleset_items_for_each(
      path.c_str(), RULESET_KIND_SRS, RULESET_ITEM_RANGE,
      [&](ruleset_item_kind, text_ref range) { return !(refused = collected.add(range) < 0); }, &out.failure);
  if (rc == 0) out.failure = nullptr;
  if (refused || (out.ok() && !collected.take(out.entries))) out.failure = NFT_LIST_NO_MEMORY;
  return out;
}

nft_list_ranges read_file(const std::string &path, nft_list_source source, const char *member) {
  if (source == nft_list_source::rule_set) return read_rule_set(path);
  if (source == nft_list_source::binary_rule_set) return read_binary(path);
  return read_grouped(path, member, source == nft_list_source::grouped_24);
}

}  // namespace

nft_list_ranges_ptr nft_list_ranges_read(const std::string &path, nft_list_source source, const char *member) {
  std::string key = path;
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(source));
  if (member) key.append(1, '\0').append(member);
  file_identity file;
  const bool known = identify(path, file);
  work_cache &c = cache();
  if (known) {
    kx_lock_guard lock(c.lock);
    const cache_entry *e = c.find(key);
    if (e && e->file == file) return e->ranges;
  }
  auto ranges = std::make_shared<const nft_list_ranges>(read_file(path, source, member));
  // A file that cannot even be looked at is not kept: its next read tells
  // afresh.
  if (known) {
    kx_lock_guard lock(c.lock);
    if (cache_entry *e = c.find(key)) *e = {key, file, ranges};
    else c.read.push_back({key, file, ranges});
  }
  return ranges;
}

void nft_list_ranges_cache_clear() {
  work_cache &c = cache();
  kx_lock_guard lock(c.lock);
  c.read.clear();
  lists_report_forget();
}
