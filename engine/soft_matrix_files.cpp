// The soft matrix files: resolving, signatures, the compiled matrix kept
// while the files stay unchanged, and the editor's document reads.
#include "engine/soft_matrix_files.h"

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/utf8_text.h"
#include "platform/json_ptr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kModule = "proxy_soft_matrix";
constexpr uint64_t FNV_BASIS = 0x14650fb0739d0383ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

const SoftMatrixDescriptor kDescriptors[] = {
    {"routing", "/etc/kestrelix/soft_routing_matrix.json", "soft_routing_matrix_enabled",
     "KESTRELIX_SOFT_ROUTING_MATRIX_PATH", true},
    {"decision", "/etc/kestrelix/soft_decision_matrix.json", "soft_decision_matrix_enabled",
     "KESTRELIX_SOFT_DECISION_MATRIX_PATH", false},
};

// The compiled matrix and the file signatures it was compiled from.
struct compiled_matrix_state {
  kx_mutex lock;
  std::shared_ptr<const SoftMatrixRules> compiled GUARDED_BY(lock);
  bool loaded GUARDED_BY(lock) = false;
  MatrixFileSignature signatures[2] GUARDED_BY(lock);
  uint64_t compile_count GUARDED_BY(lock) = 0;
  SoftMatrixPathOverride overrides[2] GUARDED_BY(lock);  // routing, decision
};
compiled_matrix_state g_matrix;

// The revisions the last apply used, per kind.
struct applied_revisions {
  kx_mutex lock;
  std::string revision[2] GUARDED_BY(lock) = {"absent", "absent"};
};
applied_revisions g_applied;

uint64_t fnv(const unsigned char *data, size_t size) {
  uint64_t hash = FNV_BASIS;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * FNV_PRIME;
  return hash;
}

bool enabled_in_uci(const SoftMatrixDescriptor &d) {
  return kx_uci_get_bool("kestrelix", "settings", d.enable_option, 0) == 1;
}

// Compiles one file leniently into `rules`; a file that is not a JSON object
// contributes nothing.
void read_file(const std::string &path, const char *array_key, uint32_t kind, const char *label,
               SoftMatrixRules *rules) {
  // Read through the bounded reader, and parsed only when the document
  // fits: a file is whatever its writer made it.
  std::optional<std::string> text = file_read_all(path.c_str());
  const json_parse_share share(text ? std::string_view(*text) : std::string_view(), kModule, path.c_str());
  if (!share) return;
  json_ptr doc(text ? json_tokener_parse(text->c_str()) : nullptr);
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %s %s: invalid JSON object", label, path.c_str());
    return;
  }
  proxy_soft_matrix_parse(doc.get(), array_key, kind, false, label, rules);
}

// The path a matrix is read from now: its override when one is set, else the
// configured one; empty for none.
std::string active_path_locked(size_t index) REQUIRES(g_matrix.lock) {
  const SoftMatrixPathOverride &o = g_matrix.overrides[index];
  if (o.mode == SOFT_MATRIX_OVERRIDE_PATH) return o.path;
  if (o.mode == SOFT_MATRIX_OVERRIDE_OFF) return std::string();
  const SoftMatrixDescriptor &d = kDescriptors[index];
  return proxy_soft_matrix_resolve_path(d.environment, d.default_path, d.enable_option);
}

bool override_valid(const SoftMatrixPathOverride &o) {
  if (o.mode == SOFT_MATRIX_OVERRIDE_PATH) return !o.path.empty() && o.path.size() <= SOFT_MATRIX_OVERRIDE_PATH_MAX;
  return o.mode == SOFT_MATRIX_OVERRIDE_NONE || o.mode == SOFT_MATRIX_OVERRIDE_OFF;
}

std::shared_ptr<const SoftMatrixRules> load_locked() REQUIRES(g_matrix.lock) {
  MatrixFileSignature sig[2];
  soft_matrix_file_signature(active_path_locked(0), "soft routing matrix", &sig[0]);
  soft_matrix_file_signature(active_path_locked(1), "soft decision matrix", &sig[1]);
  if (g_matrix.loaded && sig[0] == g_matrix.signatures[0] && sig[1] == g_matrix.signatures[1])
    return g_matrix.compiled;
  g_matrix.compiled.reset();
  g_matrix.loaded = true;
  g_matrix.signatures[0] = sig[0];
  g_matrix.signatures[1] = sig[1];
  if (!sig[0].exists && !sig[1].exists) return nullptr;
  auto rules = std::make_shared<SoftMatrixRules>();
  rules->routing_file_present = sig[0].exists;
  rules->decision_file_present = sig[1].exists;
  rules->any_file_present = true;
  ++g_matrix.compile_count;
  if (sig[0].exists) read_file(sig[0].path, "routing_rules", SOFT_MATRIX_ROUTING, "soft routing matrix", rules.get());
  if (sig[1].exists)
    read_file(sig[1].path, "decision_rules", SOFT_MATRIX_DECISION, "soft decision matrix", rules.get());
  rules->active = rules->routing_loaded || rules->decision_loaded;
  g_matrix.compiled = std::move(rules);
  return g_matrix.compiled;
}

void drop_cache_locked() REQUIRES(g_matrix.lock) {
  g_matrix.compiled.reset();
  g_matrix.loaded = false;
  g_matrix.signatures[0] = MatrixFileSignature{};
  g_matrix.signatures[1] = MatrixFileSignature{};
}

int read_issue(SoftMatrixIssue *issue, const char *code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int read_issue(SoftMatrixIssue *issue, const char *code, const char *format, ...) {
  if (!issue) return 0;
  *issue = SoftMatrixIssue{};
  std::snprintf(issue->code, sizeof issue->code, "%s", code);
  std::snprintf(issue->path, sizeof issue->path, "$");
  va_list args;
  va_start(args, format);
  std::vsnprintf(issue->message, sizeof issue->message, format, args);
  va_end(args);
  return 0;
}

}  // namespace

bool operator==(const MatrixFileSignature &a, const MatrixFileSignature &b) {
  if (a.path != b.path || a.exists != b.exists) return false;
  if (!a.exists) return true;
  // Nanoseconds count too: a save within the same second is a change.
  return a.inode == b.inode && a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
         a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

const SoftMatrixDescriptor *soft_matrix_descriptor(const char *kind) {
  if (!kind) return nullptr;
  for (const SoftMatrixDescriptor &d : kDescriptors)
    if (std::strcmp(d.kind, kind) == 0) return &d;
  return nullptr;
}

const SoftMatrixDescriptor *soft_matrix_descriptor_for(uint32_t kind) {
  return &kDescriptors[kind == SOFT_MATRIX_ROUTING ? 0 : 1];
}

std::string proxy_soft_matrix_resolve_path(const char *environment, const char *default_path,
                                           const char *enable_option) {
  const char *env = environment ? std::getenv(environment) : nullptr;
  if (env && *env) return env;
  if (enable_option && kx_uci_get_bool("kestrelix", "settings", enable_option, 0) == 1) return env_path(default_path);
  return std::string();
}

void soft_matrix_file_signature(const std::string &path, const char *label, MatrixFileSignature *out) {
  if (!out) return;
  *out = MatrixFileSignature{};
  out->path = path;
  if (path.empty()) return;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      logger_log(LOG_LEVEL_WARN, kModule, "Failed to stat %s %s: %s", label, path.c_str(), std::strerror(errno));
    return;
  }
  out->exists = true;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = st.st_mtim.tv_nsec;
  out->ctime_sec = st.st_ctim.tv_sec;
  out->ctime_nsec = st.st_ctim.tv_nsec;
}

std::shared_ptr<const SoftMatrixRules> proxy_soft_matrix_snapshot() {
  kx_lock_guard lock(g_matrix.lock);
  return load_locked();
}

void proxy_soft_matrix_drop_cache() {
  kx_lock_guard lock(g_matrix.lock);
  drop_cache_locked();
}

int proxy_soft_matrix_set_overrides(const SoftMatrixPathOverride &routing, const SoftMatrixPathOverride &decision) {
  if (!override_valid(routing) || !override_valid(decision)) return 0;
  kx_lock_guard lock(g_matrix.lock);
  g_matrix.overrides[0] = routing;
  g_matrix.overrides[1] = decision;
  drop_cache_locked();
  return 1;
}

void proxy_soft_matrix_clear_overrides() {
  kx_lock_guard lock(g_matrix.lock);
  g_matrix.overrides[0] = SoftMatrixPathOverride{};
  g_matrix.overrides[1] = SoftMatrixPathOverride{};
  drop_cache_locked();
}

uint64_t proxy_soft_matrix_compile_count() {
  kx_lock_guard lock(g_matrix.lock);
  return g_matrix.compile_count;
}

std::string soft_matrix_revision(const char *content, size_t length) {
  if (!content) return "absent";
  char text[SOFT_MATRIX_REVISION_SIZE];
  std::snprintf(text, sizeof text, "%016" PRIx64 "-%zu", fnv(reinterpret_cast<const unsigned char *>(content), length),
                length);
  return text;
}

int soft_matrix_read_document(const SoftMatrixDescriptor &d, std::string *content, size_t *length,
                              std::string *revision, SoftMatrixIssue *issue, bool *enabled) {
  if (enabled) *enabled = enabled_in_uci(d);
  if (revision) *revision = "absent";
  if (issue) *issue = SoftMatrixIssue{};
  if (content) content->clear();
  if (length) *length = 0;
  const std::string path = env_path(d.default_path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SOFT_MATRIX_READ_ABSENT;
    read_issue(issue, "open_failed", "Failed to open %s: %s", path.c_str(), std::strerror(errno));
    return SOFT_MATRIX_READ_ERROR;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    read_issue(issue, "stat_failed", "Failed to inspect %s: %s", path.c_str(), std::strerror(errno));
    return SOFT_MATRIX_READ_ERROR;
  }
  if (!S_ISREG(st.st_mode)) {
    read_issue(issue, "invalid_file_type", "%s is not a regular file", path.c_str());
    return SOFT_MATRIX_READ_ERROR;
  }
  if (st.st_size < 0) {
    read_issue(issue, "invalid_file_size", "%s reports an invalid file size", path.c_str());
    return SOFT_MATRIX_READ_ERROR;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > SOFT_MATRIX_MAX_BYTES) {
    if (length) *length = size;
    char stamp[96];
    int n = std::snprintf(stamp, sizeof stamp, "%lu:%ld:%ld", static_cast<unsigned long>(size),
                          static_cast<long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    char text[SOFT_MATRIX_REVISION_SIZE];
    std::snprintf(text, sizeof text, "oversized-%016" PRIx64,
                  fnv(reinterpret_cast<const unsigned char *>(stamp), static_cast<size_t>(n)));
    if (revision) *revision = text;
    read_issue(issue, "document_too_large", "Matrix file is %lu bytes; the maximum is %u bytes",
               static_cast<unsigned long>(size), static_cast<unsigned>(SOFT_MATRIX_MAX_BYTES));
    return SOFT_MATRIX_READ_TOO_LARGE;
  }
  std::string buffer(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_issue(issue, "read_failed", "Failed to read %s: %s", path.c_str(), std::strerror(errno));
      return SOFT_MATRIX_READ_ERROR;
    }
    if (got == 0) {
      read_issue(issue, "short_read", "%s changed or ended while it was being read", path.c_str());
      return SOFT_MATRIX_READ_ERROR;
    }
    done += static_cast<size_t>(got);
  }
  if (length) *length = size;
  if (revision) *revision = soft_matrix_revision(buffer.data(), size);
  if (std::memchr(buffer.data(), '\0', size)) {
    read_issue(issue, "embedded_nul", "Matrix file contains a NUL byte and is not valid JSON text");
    return SOFT_MATRIX_READ_INVALID_TEXT;
  }
  size_t offset = 0;
  if (!utf8_text_valid(buffer.data(), size, &offset)) {
    read_issue(issue, "invalid_utf8", "Matrix file contains invalid UTF-8 at byte %zu", offset);
    return SOFT_MATRIX_READ_INVALID_TEXT;
  }
  if (content) *content = std::move(buffer);
  return SOFT_MATRIX_READ_OK;
}

int soft_matrix_current_revision(const SoftMatrixDescriptor &d, std::string *revision) {
  bool enabled = false;
  std::string text;
  int rc = soft_matrix_read_document(d, nullptr, nullptr, &text, nullptr, &enabled);
  if (rc == SOFT_MATRIX_READ_ERROR) return -1;
  if (rc != SOFT_MATRIX_READ_ABSENT && !enabled) text = "disabled";
  if (revision) *revision = text;
  return 0;
}

void soft_matrix_applied_revisions_set(const std::string &routing, const std::string &decision) {
  kx_lock_guard lock(g_applied.lock);
  g_applied.revision[0] = routing;
  g_applied.revision[1] = decision;
}

std::string soft_matrix_applied_revision(const SoftMatrixDescriptor &d) {
  kx_lock_guard lock(g_applied.lock);
  return g_applied.revision[d.routing ? 0 : 1];
}
