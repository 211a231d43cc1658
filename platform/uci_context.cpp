// UCI contexts: load, lookup, staged operations, save, commit, revert (see
// uci_context.h).
#include "platform/uci_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/fallible_alloc.h"
#include "platform/process_wide.h"
#include "platform/uci_delta.h"
#include "platform/uci_writer.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

// Files larger than this are refused rather than read into memory.
constexpr size_t kMaxFileSize = 64u << 20;

uci_status fail(uci_context &ctx, uci_status st) {
  ctx.err = st;
  if (st != UCI_ERR_PARSE) ctx.parse_error = {};
  return st;
}

int lock_fd(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Whether the path still names the file open at fd (device and inode): a
// commit by someone else renames a new file over it.
bool still_named(int fd, const std::string &path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// Opens and locks a file, making sure the lock is on the inode the path still
// names: a commit by someone else may have renamed a new file over it while
// this process waited for the lock.
unique_fd open_locked(const std::string &path, int flags, int lock_op) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unique_fd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return fd;
    if (lock_fd(fd.get(), lock_op) < 0) return unique_fd();
    if (still_named(fd.get(), path)) return fd;
  }
  errno = EAGAIN;
  return unique_fd();
}

// The whole file: UCI_OK, UCI_ERR_IO (unreadable, not a regular file, or
// over kMaxFileSize), or UCI_ERR_MEM when its size cannot be held.
uci_status read_all(int fd, std::string &out) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return UCI_ERR_IO;
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    errno = EFBIG;
    return UCI_ERR_IO;
  }
  if (!alloc_try_reserve(&out, static_cast<size_t>(st.st_size))) return UCI_ERR_MEM;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return UCI_ERR_IO;
    }
    if (n == 0) return UCI_OK;
    if (out.size() + static_cast<size_t>(n) > kMaxFileSize) {
      errno = EFBIG;
      return UCI_ERR_IO;
    }
    // A file that grew since its size was taken grows the text as it goes.
    if (!alloc_try_append(&out, buf, static_cast<size_t>(n))) return UCI_ERR_MEM;
    off += n;
  }
}

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// What a package file parsed into, remembered for as long as the file keeps
// its stat identity (device, inode, size, modification and change times to
// the nanosecond). Every context loads packages (the daemon's threads, the
// fresh contexts of change checks), and a large or broken file would
// otherwise be read and parsed again on every load; a broken one on every
// lookup, since a failed load leaves nothing in the context.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool operator==(const file_identity &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct parsed_file {
  file_identity id;
  // Hash of the bytes parsed: a file too fresh for its identity alone is
  // taken as this parse only when its bytes hash the same.
  size_t text_hash = 0;
  bool strict = true;
  // The sections as the file holds them (no delta applied), or none when
  // the parse failed: UCI_ERR_PARSE with `error`, or UCI_ERR_MEM.
  std::unique_ptr<const uci_package> pkg;
  uci_status status = UCI_OK;
  uci_parse_error error;
  std::vector<uci_parse_error> warnings;
};

// The parses of one file: the latest, and the last strict one that
// succeeded, which a failed parse does not replace (while the file parses,
// both are the one parse).
struct file_parses {
  std::shared_ptr<const parsed_file> latest;
  std::shared_ptr<const parsed_file> last_good;
};

struct parse_cache {
  std::mutex mutex;
  std::unordered_map<std::string, file_parses> by_path;
  uci_parse_stats stats;
};

parse_cache &parses() { return process_wide<parse_cache>(); }

// A file modified within this many seconds is not known by its identity
// alone: a rewrite in place within one tick of the file system's clock
// could keep every part of it. Such a file is read and its bytes compared
// (by hash) with those of the remembered parse.
constexpr time_t kSettledSeconds = 2;

file_identity identity_of(const struct stat &st) {
  file_identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

// Whether the file was last changed long enough ago for its identity to
// tell it apart from any next version (false too for a clock that lags
// behind the file).
bool settled(const file_identity &id) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - id.mtime.tv_sec > kSettledSeconds;
}

size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::shared_ptr<const parsed_file> parse_remembered(const std::string &path, bool strict,
                                                   const file_identity &id) {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.by_path.find(path);
  if (it == cache.by_path.end()) return nullptr;
  const std::shared_ptr<const parsed_file> &latest = it->second.latest;
  if (!(latest->id == id) || latest->strict != strict) return nullptr;
  return latest;
}

// A parse without a section does not take the place of a last good one
// with sections, unless this process wrote that file itself: an emptied
// file is no configuration anyone chose.
void remember_parse(const std::string &path, std::shared_ptr<const parsed_file> parsed, bool own_write = false) {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  file_parses &known = cache.by_path[path];
  const bool keeps_sections = known.last_good && !known.last_good->pkg->sections.empty();
  if (parsed->pkg && parsed->strict && (own_write || !parsed->pkg->sections.empty() || !keeps_sections))
    known.last_good = parsed;
  known.latest = std::move(parsed);
}

// The last strict parse of the file that succeeded, or null.
std::shared_ptr<const parsed_file> last_good_parse(const std::string &path) {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.by_path.find(path);
  return it == cache.by_path.end() ? nullptr : it->second.last_good;
}

void count_parse(bool served) {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  ++(served ? cache.stats.served : cache.stats.parsed);
}

// What the text of a package file, of that hash, parses into (its identity
// left to the caller).
std::shared_ptr<parsed_file> parse_text(std::string_view text, size_t text_hash, bool strict) {
  auto parsed = std::make_shared<parsed_file>();
  parsed->text_hash = text_hash;
  parsed->strict = strict;
  auto pkg = std::make_unique<uci_package>();
  parsed->status = uci_parse_package_text(text, *pkg, strict, &parsed->error, &parsed->warnings);
  if (parsed->status == UCI_OK) parsed->pkg = std::move(pkg);
  return parsed;
}

// A parse that met a refusal of memory is not remembered: the next load,
// with the memory back, reads the file again.
bool rememberable(const parsed_file &parsed) {
  return parsed.status != UCI_ERR_MEM && !(parsed.pkg && uci_package_first_refused(*parsed.pkg));
}

// What the locked file at `path` parses into: the remembered parse of the
// same file, or a fresh parse. Null when the file cannot be read (*st says
// why).
std::shared_ptr<const parsed_file> parse_locked(int fd, const std::string &path, bool strict, uci_status *st) {
  *st = UCI_ERR_IO;
  struct stat fst;
  if (fstat(fd, &fst) < 0) return nullptr;
  const file_identity id = identity_of(fst);
  auto known = parse_remembered(path, strict, id);
  if (known && settled(id)) {
    count_parse(true);
    return known;
  }
  std::string text;
  if ((*st = read_all(fd, text)) != UCI_OK) return nullptr;
  const size_t text_hash = hash_text(text);
  if (known && known->text_hash == text_hash) {
    count_parse(true);
    return known;
  }
  auto parsed = parse_text(text, text_hash, strict);
  parsed->id = id;
  count_parse(false);
  if (rememberable(*parsed)) remember_parse(path, parsed);
  return parsed;
}

// Copy of a remembered parse as the package `name` at `path`; nullptr when
// the copy cannot be held.
std::unique_ptr<uci_package> package_from(const uci_package &parsed, const uci_package &as) {
  auto copy = uci_package_clone(parsed);
  if (!copy) return nullptr;
  copy->name = as.name;
  copy->path = as.path;
  copy->from_override = as.from_override;
  return copy;
}

// Reads and parses the locked file as the package `as`, or takes the
// remembered result of the same file. UCI_OK, UCI_ERR_IO, UCI_ERR_MEM or
// UCI_ERR_PARSE (ctx.parse_error set).
uci_status parse_file(uci_context &ctx, int fd, const uci_package &as, std::unique_ptr<uci_package> &out) {
  uci_status st = UCI_OK;
  auto parsed = parse_locked(fd, as.path, ctx.strict, &st);
  if (!parsed) return st;
  ctx.warnings.insert(ctx.warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
  if (!parsed->pkg) {
    if (parsed->status == UCI_ERR_PARSE) ctx.parse_error = parsed->error;
    return parsed->status;
  }
  out = package_from(*parsed->pkg, as);
  return out ? UCI_OK : UCI_ERR_MEM;
}

// The file at as.path, which does not load as it stands, as the last parse
// of it that succeeded (one with sections, for a file that is gone or
// empty). False, `out` untouched, when the context does not answer so, or
// there is no such parse (or its copy cannot be held).
bool load_last_good(const uci_context &ctx, const uci_package &as, bool with_sections,
                    std::unique_ptr<uci_package> &out) {
  if (!ctx.last_good || !ctx.strict) return false;
  auto parsed = last_good_parse(as.path);
  if (!parsed || (with_sections && parsed->pkg->sections.empty())) return false;
  auto copy = package_from(*parsed->pkg, as);
  if (!copy) return false;
  out = std::move(copy);
  return true;
}

// Opens and parses the package file, or takes its last good parse: UCI_OK
// for the file as it stands, else the failure a load or commit of the file
// meets, with *cause set, and `out` the last good parse. A failure without
// a last good parse to answer with (UCI_ERR_NOTFOUND for a missing file)
// leaves `out` empty.
uci_status open_package(uci_context &ctx, const uci_package &as, std::unique_ptr<uci_package> &out,
                        unique_fd &fd, uci_hold_cause *cause) {
  fd = open_locked(as.path, O_RDONLY, LOCK_SH);
  if (!fd && errno == ENOENT) {
    *cause = uci_hold_cause::missing;
    load_last_good(ctx, as, true, out);
    return UCI_ERR_NOTFOUND;
  }
  const uci_status parsed = fd ? parse_file(ctx, fd.get(), as, out) : UCI_ERR_IO;
  if (parsed != UCI_OK) {
    *cause = uci_hold_cause::unloadable;
    out.reset();
    load_last_good(ctx, as, false, out);
    return parsed;
  }
  if (!out->sections.empty() || !load_last_good(ctx, as, true, out)) return UCI_OK;
  *cause = uci_hold_cause::empty;
  return UCI_ERR_NOTFOUND;
}

void hold_package(uci_context &ctx, std::string_view name, uci_status failure, uci_hold_cause cause) {
  uci_held_package hold;
  hold.package.assign(name);
  hold.cause = cause;
  hold.status = failure;
  if (failure == UCI_ERR_PARSE) hold.parse_error = ctx.parse_error;
  ctx.held.push_back(std::move(hold));
}

// A commit refused because its file does not load now: the package is held
// from then on, as a load would have held it (memory refused is no fault
// of the file's).
uci_status refuse_file(uci_context &ctx, std::string_view name, uci_status failure, uci_hold_cause cause) {
  fail(ctx, failure);
  if (failure != UCI_ERR_MEM) hold_package(ctx, name, failure, cause);
  return failure;
}

// A held package is refused with the failure its file met.
std::optional<uci_status> refuse_held(uci_context &ctx, const uci_package &pkg) {
  const uci_held_package *hold = uci_held_from_last_good(ctx, pkg.name);
  if (!hold) return std::nullopt;
  ctx.err = hold->status;
  ctx.parse_error = hold->parse_error;
  return hold->status;
}

// Replays the records of `text` on pkg, remembering each parsed record
// (applied or not: `uci changes` lists them all). UCI_ERR_MEM when the
// records cannot all be held.
uci_status replay_text(uci_package &pkg, std::string_view text) {
  bool held = true;
  auto records = uci_delta_parse_text(text, pkg.name, &held);
  if (!held || !alloc_grow_for(&pkg.saved_delta, records.size())) return UCI_ERR_MEM;
  uci_delta_replay(pkg, records);
  for (auto &d : records) pkg.saved_delta.push_back(std::move(d));
  return UCI_OK;
}

// Reads one delta file under a shared lock and replays it. A missing or
// unreadable file has no records; UCI_ERR_MEM when its records cannot be
// held, as the package would then lack changes it was given.
uci_status replay_delta_file(uci_package &pkg, const std::string &dir) {
  std::string path = dir + "/" + pkg.name;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || lock_fd(fd.get(), LOCK_SH) < 0) return UCI_OK;
  std::string text;
  uci_status st = read_all(fd.get(), text);
  if (st != UCI_OK) return st == UCI_ERR_MEM ? st : UCI_OK;
  fd.reset();
  return replay_text(pkg, text);
}

// Delta dirs in reading order, each once.
std::vector<std::string> delta_dirs(const uci_context &ctx) {
  std::vector<std::string> dirs;
  for (const auto &d : ctx.delta_paths)
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  return dirs;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Parses @type[N], @type[-N], @[N]; N is read as the platform reads it
// ("" is 0, "+1" and " 1" are 1). False when malformed.
bool parse_extended(std::string_view text, std::string_view &type, long &index) {
  if (text.size() < 3 || text[0] != '@' || text.back() != ']') return false;
  size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  type = text.substr(1, open - 1);
  int n = 0;
  if (!uci_parse_section_index(text.substr(open + 1, text.size() - open - 2), n)) return false;
  index = n;
  return true;
}

uci_section *resolve_extended(uci_package &pkg, std::string_view type, long index) {
  long count = 0;
  for (auto &s : pkg.sections)
    if (type.empty() || s->type == type) ++count;
  if (index < 0) index += count;
  if (index < 0 || index >= count) return nullptr;
  for (auto &s : pkg.sections) {
    if (!type.empty() && s->type != type) continue;
    if (index-- == 0) return s.get();
  }
  return nullptr;
}

void record(uci_package &pkg, uci_delta_cmd cmd, std::string_view section, std::string_view option,
            bool has_value, std::string_view value) {
  uci_delta d;
  d.cmd = cmd;
  d.section.assign(section);
  d.option.assign(option);
  d.has_value = has_value;
  d.value.assign(value);
  pkg.delta.push_back(std::move(d));
}

void refresh_ptr(uci_ptr &ptr) {
  ptr.o = (ptr.s && ptr.has_option) ? ptr.s->find_option(ptr.option) : nullptr;
}

}  // namespace

void uci_set_savedir(uci_context &ctx, std::string dir) {
  if (!ctx.delta_paths.empty() && ctx.delta_paths.back() == dir) return;
  ctx.delta_paths.push_back(std::move(dir));
}

void uci_add_delta_path(uci_context &ctx, std::string dir) {
  auto pos = ctx.delta_paths.empty() ? ctx.delta_paths.end() : ctx.delta_paths.end() - 1;
  ctx.delta_paths.insert(pos, std::move(dir));
}

const std::string &uci_savedir(const uci_context &ctx) {
  static const std::string fallback = "/tmp/.uci";
  return ctx.delta_paths.empty() ? fallback : ctx.delta_paths.back();
}

std::string uci_error_text(const uci_context &ctx) {
  if (ctx.parse_error.reason.empty()) return uci_status_text(ctx.err);
  return ctx.err == UCI_ERR_PARSE ? ctx.parse_error.message() : ctx.parse_error.reason;
}

uci_parse_stats uci_parse_cache_stats() {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.stats;
}

void uci_parse_cache_forget() {
  parse_cache &cache = parses();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.by_path.clear();
}

uci_status uci_list_configs(uci_context &ctx, std::vector<std::string> &names) {
  names.clear();
  unique_dir dir(opendir(ctx.confdir.c_str()));
  if (!dir) return fail(ctx, UCI_ERR_NOTFOUND);
  while (struct dirent *e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (!uci_valid_package_name(name)) continue;
    struct stat st;
    std::string path = ctx.confdir + "/" + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return UCI_OK;
}

namespace {

// The loaded package of that name as it is, an edit batch held open or not.
uci_package *loaded(uci_context &ctx, std::string_view name) {
  for (auto &p : ctx.packages)
    if (p->name == name) return p.get();
  return nullptr;
}

}  // namespace

// A package handed out may be walked: it is put in order first.
uci_package *uci_find_package(uci_context &ctx, std::string_view name) {
  uci_package *p = loaded(ctx, name);
  if (p) uci_package_settle(*p);
  return p;
}

std::string uci_held_reason(const uci_held_package &hold) {
  if (hold.cause == uci_hold_cause::missing) return "the file is missing";
  if (hold.cause == uci_hold_cause::empty) return "the file is empty";
  if (hold.status == UCI_ERR_PARSE && !hold.parse_error.reason.empty()) return hold.parse_error.message();
  return uci_status_text(hold.status);
}

const uci_held_package *uci_held_from_last_good(const uci_context &ctx, std::string_view name) {
  for (const auto &hold : ctx.held)
    if (hold.package == name) return &hold;
  return nullptr;
}

uci_status uci_unload(uci_context &ctx, uci_package *pkg) {
  auto it = std::find_if(ctx.packages.begin(), ctx.packages.end(),
                         [&](const auto &p) { return p.get() == pkg; });
  if (it == ctx.packages.end()) return fail(ctx, UCI_ERR_INVAL);
  std::erase_if(ctx.held, [&](const uci_held_package &hold) { return hold.package == pkg->name; });
  ctx.packages.erase(it);
  return UCI_OK;
}

namespace {

// uci_load, with a package already loaded handed out as it is.
uci_status load_package(uci_context &ctx, std::string_view name, uci_package **out) {
  if (out) *out = nullptr;
  if (!uci_valid_package_name(name)) return fail(ctx, UCI_ERR_INVAL);
  if (uci_package *held = loaded(ctx, name)) {
    if (out) *out = held;
    return UCI_OK;
  }
  uci_package as;
  as.name.assign(name);
  as.path = ctx.confdir + "/" + as.name;
  if (!ctx.overridedir.empty()) {
    std::string over = ctx.overridedir + "/" + as.name;
    struct stat st;
    if (stat(over.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      as.path = over;
      as.from_override = true;
    }
  }
  unique_fd fd;
  std::unique_ptr<uci_package> pkg;
  uci_hold_cause cause = uci_hold_cause::unloadable;
  const uci_status parsed = open_package(ctx, as, pkg, fd, &cause);
  if (!pkg) return fail(ctx, parsed);
  // The config file stays locked while its deltas are read.
  for (const auto &dir : delta_dirs(ctx))
    if (replay_delta_file(*pkg, dir) != UCI_OK) return fail(ctx, UCI_ERR_MEM);
  fd.reset();
  if (parsed != UCI_OK) hold_package(ctx, name, parsed, cause);
  uci_package *raw = pkg.get();
  ctx.packages.push_back(std::move(pkg));
  if (out) *out = raw;
  ctx.err = UCI_OK;
  return UCI_OK;
}

}  // namespace

uci_status uci_load(uci_context &ctx, std::string_view name, uci_package **out) {
  const uci_status st = load_package(ctx, name, out);
  if (out && *out) uci_package_settle(**out);
  return st;
}

uci_ptr uci_make_ptr(std::string_view package, std::string_view section, std::string_view option,
                     std::string_view value, bool has_value) {
  uci_ptr ptr;
  ptr.package.assign(package);
  ptr.section.assign(section);
  ptr.has_section = !section.empty();
  ptr.option.assign(option);
  ptr.has_option = !option.empty();
  ptr.value.assign(value);
  ptr.has_value = has_value;
  return ptr;
}

// Ours is sounder: an address that is not well formed is refused whole
// (a part left empty, a package name that could leave the config dir),
// where the platform's lookup acts on some such.
uci_status uci_parse_ptr(std::string_view text, uci_ptr &ptr) {
  ptr = uci_ptr{};
  std::string_view address = text;
  size_t eq = text.find('=');
  if (eq != std::string_view::npos) {
    address = text.substr(0, eq);
    ptr.has_value = true;
    ptr.value.assign(text.substr(eq + 1));
    if (!uci_valid_value(ptr.value)) return UCI_ERR_PARSE;
  }
  std::string_view parts[3];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = address.find('.', start);
    if (count == 3) return UCI_ERR_PARSE;
    parts[count++] = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!uci_valid_package_name(parts[0])) return UCI_ERR_PARSE;
  ptr.package.assign(parts[0]);
  if (count >= 2) {
    if (parts[1].empty()) return UCI_ERR_PARSE;
    ptr.section.assign(parts[1]);
    ptr.has_section = true;
  }
  if (count == 3) {
    if (!uci_valid_name(parts[2])) return UCI_ERR_PARSE;
    ptr.option.assign(parts[2]);
    ptr.has_option = true;
  }
  return UCI_OK;
}

uci_status uci_lookup_ptr(uci_context &ctx, uci_ptr &ptr, bool extended) {
  ptr.p = nullptr;
  ptr.s = nullptr;
  ptr.o = nullptr;
  ptr.complete = false;
  ptr.last = uci_ptr::level::none;
  // A name is looked up as the package stands, edits held or not; the
  // whole package, or a section by its place, is put in order first.
  uci_package *p = nullptr;
  uci_status st = load_package(ctx, ptr.package, &p);
  if (st != UCI_OK) return st;
  ptr.p = p;
  ptr.last = uci_ptr::level::package;
  if (!ptr.has_section) {
    uci_package_settle(*p);
    ptr.complete = true;
    return UCI_OK;
  }
  uci_section *s = nullptr;
  if (uci_valid_name(ptr.section)) {
    s = p->find_section(ptr.section);
  } else {
    std::string_view type;
    long index = 0;
    if (!extended || !parse_extended(ptr.section, type, index)) return fail(ctx, UCI_ERR_INVAL);
    uci_package_settle(*p);
    s = resolve_extended(*p, type, index);
    if (s) ptr.section = s->name;
  }
  if (!s) return UCI_OK;
  ptr.s = s;
  ptr.last = uci_ptr::level::section;
  if (ptr.has_option) {
    ptr.o = s->find_option(ptr.option);
    if (!ptr.o) return UCI_OK;
    ptr.last = uci_ptr::level::option;
  }
  ptr.complete = true;
  return UCI_OK;
}

uci_status uci_lookup(uci_context &ctx, uci_ptr &ptr, std::string_view text, bool extended) {
  if (uci_parse_ptr(text, ptr) != UCI_OK) return fail(ctx, UCI_ERR_PARSE);
  return uci_lookup_ptr(ctx, ptr, extended);
}

uci_status uci_set(uci_context &ctx, uci_ptr &ptr) {
  uci_package *p = ptr.p;
  if (!p || !ptr.has_section || !ptr.has_value) return fail(ctx, UCI_ERR_INVAL);
  if (ptr.value.find('\0') != std::string::npos) return fail(ctx, UCI_ERR_INVAL);
  if (ptr.has_option) {
    if (!ptr.s) return fail(ctx, UCI_ERR_INVAL);
    uci_option *o = ptr.s->find_option(ptr.option);
    if (ptr.value.empty()) {
      if (o) {
        uci_section_delete_option(*ptr.s, ptr.option);
        record(*p, uci_delta_cmd::remove, ptr.s->name, ptr.option, false, {});
      }
      refresh_ptr(ptr);
      return UCI_OK;
    }
    if (o && o->type == uci_option_type::string && !o->refused && o->value == ptr.value) return UCI_OK;
    if (uci_section_set_option(*ptr.s, ptr.option, ptr.value) != uci_edit::done) return fail(ctx, UCI_ERR_MEM);
    record(*p, uci_delta_cmd::set, ptr.s->name, ptr.option, true, ptr.value);
    refresh_ptr(ptr);
    return UCI_OK;
  }
  if (ptr.value.empty()) {
    if (ptr.s) {
      std::string name = ptr.s->name;
      uci_package_hold_edits(*p);
      uci_package_delete_section(*p, ptr.s);
      ptr.s = nullptr;
      record(*p, uci_delta_cmd::remove, name, {}, false, {});
    }
    return UCI_OK;
  }
  if (!uci_valid_type(ptr.value)) return fail(ctx, UCI_ERR_INVAL);
  if (ptr.s) {
    if (ptr.s->type == ptr.value) return UCI_OK;
    // Ours is sounder: a retyped anonymous section stays anonymous.
    ptr.s->type = ptr.value;
  } else {
    if (!uci_valid_name(ptr.section)) return fail(ctx, UCI_ERR_INVAL);
    ptr.s = uci_package_add_section(*p, ptr.value, ptr.section, false);
    if (!ptr.s) return fail(ctx, UCI_ERR_MEM);
  }
  record(*p, uci_delta_cmd::set, ptr.s->name, {}, true, ptr.value);
  return UCI_OK;
}

uci_status uci_add_list(uci_context &ctx, uci_ptr &ptr) {
  if (!ptr.p || !ptr.has_option || !ptr.has_value || !ptr.s) return fail(ctx, UCI_ERR_INVAL);
  if (ptr.value.find('\0') != std::string::npos) return fail(ctx, UCI_ERR_INVAL);
  if (uci_section_add_list(*ptr.s, ptr.option, ptr.value) != uci_edit::done) {
    refresh_ptr(ptr);
    return fail(ctx, UCI_ERR_MEM);
  }
  record(*ptr.p, uci_delta_cmd::list_add, ptr.s->name, ptr.option, true, ptr.value);
  refresh_ptr(ptr);
  return UCI_OK;
}

uci_status uci_del_list(uci_context &ctx, uci_ptr &ptr) {
  if (!ptr.p || !ptr.has_option || !ptr.has_value || !ptr.s) return fail(ctx, UCI_ERR_INVAL);
  uci_option *o = ptr.s->find_option(ptr.option);
  if (!o || o->type != uci_option_type::list) return UCI_OK;
  // Items that are not held cannot be looked at.
  if (o->refused) return fail(ctx, UCI_ERR_MEM);
  uci_section_del_list(*ptr.s, ptr.option, ptr.value);
  record(*ptr.p, uci_delta_cmd::list_del, ptr.s->name, ptr.option, true, ptr.value);
  return UCI_OK;
}

uci_status uci_delete(uci_context &ctx, uci_ptr &ptr) {
  uci_package *p = ptr.p;
  if (!p || !ptr.has_section) return fail(ctx, UCI_ERR_INVAL);
  // A value is a list item index; an empty one is no index at all. Any
  // other value that holds no number deletes nothing.
  int index = 0;
  const bool index_given = ptr.has_value && !ptr.value.empty();
  if (index_given && !uci_scan_int(ptr.value, index)) return fail(ctx, UCI_ERR_INVAL);
  if (!ptr.s) return fail(ctx, UCI_ERR_NOTFOUND);
  if (!ptr.has_option) {
    std::string name = ptr.s->name;
    uci_package_hold_edits(*p);
    uci_package_delete_section(*p, ptr.s);
    ptr.s = nullptr;
    ptr.o = nullptr;
    record(*p, uci_delta_cmd::remove, name, {}, false, {});
    return UCI_OK;
  }
  uci_option *o = ptr.s->find_option(ptr.option);
  if (!o) return fail(ctx, UCI_ERR_NOTFOUND);
  if (index_given && o->type == uci_option_type::list) {
    if (o->refused) return fail(ctx, UCI_ERR_MEM);
    if (index < 0 || static_cast<size_t>(index) >= o->items.size()) return UCI_OK;
    uci_section_delete_list_item(*ptr.s, ptr.option, static_cast<size_t>(index));
    record(*p, uci_delta_cmd::remove, ptr.s->name, ptr.option, true, std::to_string(index));
    return UCI_OK;
  }
  uci_section_delete_option(*ptr.s, ptr.option);
  ptr.o = nullptr;
  record(*p, uci_delta_cmd::remove, ptr.s->name, ptr.option, false, {});
  return UCI_OK;
}

uci_status uci_rename(uci_context &ctx, uci_ptr &ptr) {
  uci_package *p = ptr.p;
  if (!p || !ptr.has_section || !ptr.has_value) return fail(ctx, UCI_ERR_INVAL);
  if (!uci_valid_name(ptr.value)) return fail(ctx, UCI_ERR_INVAL);
  if (!ptr.s) return fail(ctx, UCI_ERR_NOTFOUND);
  std::string old = ptr.s->name;
  if (ptr.has_option) {
    if (!uci_section_rename_option(*ptr.s, ptr.option, ptr.value)) return fail(ctx, UCI_ERR_NOTFOUND);
    record(*p, uci_delta_cmd::rename, old, ptr.option, true, ptr.value);
    ptr.option = ptr.value;
    refresh_ptr(ptr);
    return UCI_OK;
  }
  // The platform stages a rename onto a name a section of another type
  // holds; its commit then writes that name with two types, which no
  // reader takes back. Ours refuses to stage it (a replay of such a record
  // renames, as the platform's does, and the commit refuses the file).
  const uci_section *holder = p->find_section(ptr.value);
  if (holder && holder != ptr.s && holder->type != ptr.s->type) return fail(ctx, UCI_ERR_DUPLICATE);
  uci_package_rename_section(*p, ptr.s, ptr.value);
  record(*p, uci_delta_cmd::rename, old, {}, true, ptr.value);
  ptr.section = ptr.value;
  return UCI_OK;
}

uci_status uci_reorder_section(uci_context &ctx, uci_ptr &ptr) {
  if (!ptr.p || !ptr.has_section || ptr.has_option || !ptr.has_value) return fail(ctx, UCI_ERR_INVAL);
  if (!ptr.s) return fail(ctx, UCI_ERR_NOTFOUND);
  const size_t to = uci_parse_position(ptr.value);
  uci_package_hold_edits(*ptr.p);
  bool moved = false;
  if (!uci_package_reorder_section(*ptr.p, ptr.s, to, &moved)) return fail(ctx, UCI_ERR_MEM);
  // A section already where it would go records nothing.
  if (moved) record(*ptr.p, uci_delta_cmd::reorder, ptr.s->name, {}, true, std::to_string(to));
  return UCI_OK;
}

uci_status uci_add_section(uci_context &ctx, uci_package *pkg, std::string_view type,
                           uci_section **out) {
  if (out) *out = nullptr;
  if (!pkg) return fail(ctx, UCI_ERR_INVAL);
  // A type the parser would refuse could not be written back faithfully.
  if (!uci_valid_type(type)) return fail(ctx, UCI_ERR_INVAL);
  // Ours is sounder: the name handed out is one no section, nor a staged
  // add, holds (see uci_package_add_unheld_section).
  uci_section *s = uci_package_add_unheld_section(*pkg, type);
  if (!s) return fail(ctx, UCI_ERR_MEM);
  record(*pkg, uci_delta_cmd::add, s->name, {}, true, type);
  if (out) *out = s;
  return UCI_OK;
}

uci_status uci_save(uci_context &ctx, uci_package *pkg) {
  if (!pkg) return fail(ctx, UCI_ERR_INVAL);
  if (std::optional<uci_status> refused = refuse_held(ctx, *pkg)) return *refused;
  if (pkg->delta.empty()) return UCI_OK;
  const std::string &savedir = uci_savedir(ctx);
  struct stat st;
  if (stat(savedir.c_str(), &st) < 0) {
    struct stat conf;
    mode_t mode = stat(ctx.confdir.c_str(), &conf) == 0 ? (conf.st_mode & 07777) : 0700;
    if (mkdir(savedir.c_str(), mode) < 0 && errno != EEXIST) return fail(ctx, UCI_ERR_IO);
  }
  mode_t mode = stat(pkg->path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  std::string path = savedir + "/" + pkg->name;
  unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd || lock_fd(fd.get(), LOCK_EX) < 0) return fail(ctx, UCI_ERR_IO);
  std::string text;
  for (const auto &d : pkg->delta) uci_delta_format(text, pkg->name, d);
  if (lseek(fd.get(), 0, SEEK_END) < 0 || !write_all(fd.get(), text)) return fail(ctx, UCI_ERR_IO);
  fd.reset();
  for (auto &d : pkg->delta) pkg->saved_delta.push_back(std::move(d));
  pkg->delta.clear();
  return UCI_OK;
}

namespace {

// The file as it is now with every recorded change replayed onto it, in
// `fresh`; *unchanged says whether that leaves the package as the file
// holds it. The save-dir file, when there is one, is held in save_fd.
uci_status commit_replay_deltas(uci_context &ctx, uci_package *p, int cfg_fd, const std::string &path,
                                std::unique_ptr<uci_package> &fresh, unique_fd &save_fd, bool *unchanged) {
  uci_status st = UCI_OK;
  auto parsed = parse_locked(cfg_fd, path, ctx.strict, &st);
  if (!parsed) return refuse_file(ctx, p->name, st, uci_hold_cause::unloadable);
  if (!parsed->pkg) {
    if (parsed->status == UCI_ERR_PARSE) ctx.parse_error = parsed->error;
    return refuse_file(ctx, p->name, parsed->status, uci_hold_cause::unloadable);
  }
  // Emptied since a parse that held sections: no configuration anyone chose.
  if (parsed->pkg->sections.empty() && ctx.last_good && ctx.strict) {
    auto good = last_good_parse(path);
    if (good && !good->pkg->sections.empty()) return refuse_file(ctx, p->name, UCI_ERR_NOTFOUND, uci_hold_cause::empty);
  }
  uci_package as;
  as.name = p->name;
  as.path = path;
  as.from_override = p->from_override;
  fresh = package_from(*parsed->pkg, as);
  if (!fresh) return fail(ctx, UCI_ERR_MEM);
  const std::string &savedir = uci_savedir(ctx);
  for (const auto &dir : delta_dirs(ctx)) {
    if (dir != savedir) {
      if (replay_delta_file(*fresh, dir) != UCI_OK) return fail(ctx, UCI_ERR_MEM);
      continue;
    }
    // The save-dir file stays locked until the new file is in place, so a
    // record appended meanwhile is neither lost nor applied twice.
    std::string delta_path = dir + "/" + p->name;
    save_fd.reset(open(delta_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!save_fd) continue;
    std::string delta_text;
    if (lock_fd(save_fd.get(), LOCK_EX) < 0) return fail(ctx, UCI_ERR_IO);
    if (uci_status read = read_all(save_fd.get(), delta_text); read != UCI_OK) return fail(ctx, read);
    if (replay_text(*fresh, delta_text) != UCI_OK) return fail(ctx, UCI_ERR_MEM);
  }
  // This context's own changes come last.
  uci_delta_replay(*fresh, p->delta);
  *unchanged = uci_package_same_content(*fresh, *parsed->pkg);
  return UCI_OK;
}

// What a read of `body` gives, as the next load would parse it. A commit
// puts in place only a file that reads back: UCI_ERR_PARSE (ctx.parse_error
// says why) when a strict read would refuse it, as the platform's own
// reader would, UCI_ERR_MEM when the read could not be made.
uci_status commit_read_back(uci_context &ctx, const std::string &body, std::shared_ptr<parsed_file> &back) {
  back = parse_text(body, hash_text(body), true);
  if (back->status == UCI_ERR_PARSE) ctx.parse_error = back->error;
  return back->status == UCI_OK ? UCI_OK : fail(ctx, back->status);
}

// The file just put in place holds what `back` read from it, so the next
// load need not parse it. Its identity is taken after the rename (which may
// change its ctime), while its lock still keeps every locking writer out.
// It is remembered as fresh like any other file: within the settled time a
// later load still reads the bytes and takes this parse only when they hash
// as the body did, so a writer that ignores the lock and rewrites the file
// in place within one clock tick is noticed; after it, the identity alone
// tells, as for every file.
void remember_written_parse(const std::string &path, std::shared_ptr<parsed_file> back, int written_fd) {
  struct stat new_st;
  if (fstat(written_fd, &new_st) != 0 || !rememberable(*back)) return;
  back->id = identity_of(new_st);
  remember_parse(path, std::move(back), true);
}

// The package written to a locked temporary file beside the configuration
// file (locked at cfg_fd) and renamed over it, unless another writer put a
// new file in place since it was locked (*replaced).
uci_status commit_write_file(uci_context &ctx, const uci_package &p, const std::string &path, int cfg_fd,
                             const struct stat &old_st, const uci_package &fresh, bool *replaced) {
  std::string body;
  if (uci_status st = uci_write_package(fresh, body); st != UCI_OK) return fail(ctx, st);
  std::shared_ptr<parsed_file> back;
  if (uci_status st = commit_read_back(ctx, body, back); st != UCI_OK) return st;
  std::string tmp = dir_of(path) + "/." + p.name + ".uci-XXXXXX";
  unique_fd tfd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!tfd) return fail(ctx, UCI_ERR_IO);
  bool ok = lock_fd(tfd.get(), LOCK_EX) == 0 && write_all(tfd.get(), body) && fsync(tfd.get()) == 0;
  ok = ok && fchmod(tfd.get(), old_st.st_mode & 07777) == 0;
  char real[PATH_MAX];
  std::string target = realpath(path.c_str(), real) ? std::string(real) : path;
  if (ctx.before_rename)
    ctx.before_rename(cfg_fd);
  else if (ok && !still_named(cfg_fd, path))
    *replaced = ok = false;
  if (!ok || rename(tmp.c_str(), target.c_str()) < 0) {
    unlink(tmp.c_str());
    return fail(ctx, UCI_ERR_IO);
  }
  remember_written_parse(path, std::move(back), tfd.get());
  return UCI_OK;
}

// The committed package takes the place of the one the caller held.
uci_status commit_adopt(uci_context &ctx, uci_package **pkgp, std::unique_ptr<uci_package> fresh,
                        const std::string &path) {
  uci_package *p = *pkgp;
  fresh->delta.clear();
  fresh->saved_delta.clear();
  fresh->path = path;
  for (auto &slot : ctx.packages) {
    if (slot.get() == p) {
      slot = std::move(fresh);
      *pkgp = slot.get();
      ctx.err = UCI_OK;
      return UCI_OK;
    }
  }
  // A package that was not held by this context: hand the result back in place.
  *p = std::move(*fresh);
  ctx.err = UCI_OK;
  return UCI_OK;
}

}  // namespace

namespace {

// One try of a commit on the file the path names now. *replaced when
// another writer put a new file in place before this one could be.
uci_status commit_on_file(uci_context &ctx, uci_package *p, const std::string &path, bool overwrite,
                          std::unique_ptr<uci_package> &fresh, bool *replaced) {
  // A commit never creates the file: a package whose file went is no change.
  unique_fd cfg = open_locked(path, O_RDONLY, LOCK_EX);
  if (!cfg && errno == ENOENT) return refuse_file(ctx, p->name, UCI_ERR_NOTFOUND, uci_hold_cause::missing);
  struct stat old_st;
  if (!cfg || fstat(cfg.get(), &old_st) < 0) return fail(ctx, UCI_ERR_IO);
  unique_fd save_fd;
  bool unchanged = false;
  if (overwrite) {
    fresh = uci_package_clone(*p);
    if (!fresh) return fail(ctx, UCI_ERR_MEM);
  } else if (uci_status st = commit_replay_deltas(ctx, p, cfg.get(), path, fresh, save_fd, &unchanged);
             st != UCI_OK) {
    return st;
  }
  // Ours is sounder: changes that leave the package as the file holds it
  // write nothing, so the file keeps its comments and layout; the
  // platform rewrites it whenever a record counts as applied.
  if (!unchanged) {
    // An option that is not held would be written as what is left of it.
    if (uci_package_first_refused(*fresh)) return fail(ctx, UCI_ERR_MEM);
    if (uci_status st = commit_write_file(ctx, *p, path, cfg.get(), old_st, *fresh, replaced); st != UCI_OK)
      return st;
  } else if (!still_named(cfg.get(), path)) {
    *replaced = true;
    return fail(ctx, UCI_ERR_IO);
  }
  // The save-dir file is emptied of every record the commit replayed,
  // applied or not: one that applied nothing would otherwise apply on a
  // later load, once the file held what it names.
  if (save_fd && ftruncate(save_fd.get(), 0) < 0) {
    // The package is committed; stale records would only be replayed again.
  }
  return UCI_OK;
}

}  // namespace

uci_status uci_commit(uci_context &ctx, uci_package **pkgp, bool overwrite) {
  if (!pkgp || !*pkgp) return fail(ctx, UCI_ERR_INVAL);
  uci_package *p = *pkgp;
  if (std::optional<uci_status> refused = refuse_held(ctx, *p)) return *refused;
  const std::string path = p->path.empty() ? ctx.confdir + "/" + p->name : p->path;
  uci_package_settle(*p);
  // A file another writer replaced meanwhile is read again, so its change
  // is kept rather than renamed over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::unique_ptr<uci_package> fresh;
    bool replaced = false;
    const uci_status st = commit_on_file(ctx, p, path, overwrite, fresh, &replaced);
    if (st == UCI_OK) return commit_adopt(ctx, pkgp, std::move(fresh), path);
    if (!replaced) return st;
  }
  ctx.parse_error.reason = "the file was replaced by another writer at every try";
  return UCI_ERR_IO;
}

uci_status uci_revert(uci_context &ctx, uci_ptr &ptr) {
  if (!ptr.p) return fail(ctx, UCI_ERR_INVAL);
  std::string name = ptr.p->name;
  std::string path = uci_savedir(ctx) + "/" + name;
  unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd) {
    std::string text;
    if (lock_fd(fd.get(), LOCK_EX) < 0) return fail(ctx, UCI_ERR_IO);
    if (uci_status read = read_all(fd.get(), text); read != UCI_OK) return fail(ctx, read);
    // Ours is sounder: revert works past a record that does not parse
    // (the platform's parser refuses it, and its revert with it): that
    // record goes, the others are kept or go as they match.
    std::string kept;
    for (const auto &d : uci_delta_parse_text(text, name)) {
      if (ptr.has_section && !uci_delta_matches(d, ptr.section, ptr.has_option ? ptr.option : "")) {
        uci_delta_format(kept, name, d);
      }
    }
    if (ftruncate(fd.get(), 0) < 0 || pwrite(fd.get(), kept.data(), kept.size(), 0) !=
                                              static_cast<ssize_t>(kept.size()))
      return fail(ctx, UCI_ERR_IO);
  } else if (errno != ENOENT) {
    return fail(ctx, UCI_ERR_IO);
  }
  uci_unload(ctx, ptr.p);
  ptr.p = nullptr;
  ptr.s = nullptr;
  ptr.o = nullptr;
  return UCI_OK;
}

uci_status uci_export(uci_context &ctx, uci_package *pkg, std::string &out, bool header, bool with_names) {
  if (!pkg) return fail(ctx, UCI_ERR_INVAL);
  uci_package_settle(*pkg);
  if (uci_package_first_refused(*pkg)) return fail(ctx, UCI_ERR_MEM);
  std::string text;
  if (header) text = "package " + pkg->name + "\n";
  if (uci_status st = uci_write_package(*pkg, text, with_names); st != UCI_OK) return fail(ctx, st);
  out.append(text);
  return UCI_OK;
}
