// The soft matrix files: where they live, when they are enabled, the
// compiled matrix kept by file signature, and the revision texts the editor
// and the reload worker report.
#pragma once

#include "engine/soft_matrix.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct SoftMatrixDescriptor {
  const char *kind;
  const char *default_path;
  const char *enable_option;  // option of kestrelix.settings
  const char *environment;
  bool routing;
};

// "routing" and "decision".
const SoftMatrixDescriptor *soft_matrix_descriptor(const char *kind);
const SoftMatrixDescriptor *soft_matrix_descriptor_for(uint32_t kind);

struct MatrixFileSignature {
  bool exists = false;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  std::string path;
};
bool operator==(const MatrixFileSignature &a, const MatrixFileSignature &b);

// The environment variable, else the default path when the UCI option is on;
// empty for none.
std::string proxy_soft_matrix_resolve_path(const char *environment, const char *default_path,
                                           const char *enable_option);
void soft_matrix_file_signature(const std::string &path, const char *label, MatrixFileSignature *out);

// A process-wide replacement for where one matrix is read from, for runs that
// must not depend on the router's configured matrices: mode 0 follows the
// configuration, 1 reads the given path instead, 2 switches the matrix off.
enum : uint32_t {
  SOFT_MATRIX_OVERRIDE_NONE = 0,
  SOFT_MATRIX_OVERRIDE_PATH = 1,
  SOFT_MATRIX_OVERRIDE_OFF = 2,
};
constexpr size_t SOFT_MATRIX_OVERRIDE_PATH_MAX = 512;
struct SoftMatrixPathOverride {
  uint32_t mode = SOFT_MATRIX_OVERRIDE_NONE;
  std::string path;  // mode 1 only
};
// Sets both overrides and drops the compiled matrix, all under the matrix
// lock; 1, or 0 (nothing changed) for an unknown mode, or a path that is
// empty or longer than SOFT_MATRIX_OVERRIDE_PATH_MAX bytes in mode 1.
int proxy_soft_matrix_set_overrides(const SoftMatrixPathOverride &routing, const SoftMatrixPathOverride &decision);
// Back to the configured matrices: both overrides cleared, the compiled
// matrix dropped.
void proxy_soft_matrix_clear_overrides();

// The compiled matrix as it stands on disk now, recompiled when a file's
// signature changed; none when no matrix file exists. One route selection
// keeps the snapshot it took for all its passes.
std::shared_ptr<const SoftMatrixRules> proxy_soft_matrix_snapshot();
void proxy_soft_matrix_drop_cache();
// Loads since start (a test observes that unchanged files compile once).
uint64_t proxy_soft_matrix_compile_count();

constexpr size_t SOFT_MATRIX_REVISION_SIZE = 48;
// "absent" without content, else "%016lx-%zu".
std::string soft_matrix_revision(const char *content, size_t length);

enum : int {
  SOFT_MATRIX_READ_ERROR = -1,
  SOFT_MATRIX_READ_ABSENT = 0,
  SOFT_MATRIX_READ_OK = 1,
  SOFT_MATRIX_READ_INVALID_TEXT = 2,
  SOFT_MATRIX_READ_TOO_LARGE = 3,
};
// Reads a matrix file for the editor.
int soft_matrix_read_document(const SoftMatrixDescriptor &descriptor, std::string *content, size_t *length,
                              std::string *revision, SoftMatrixIssue *issue, bool *enabled);
// The revision of the file now ("disabled" for an existing file whose enable
// option is off); 0, or -1 when the file cannot be read.
int soft_matrix_current_revision(const SoftMatrixDescriptor &descriptor, std::string *revision);

// The reload worker records the revisions an apply used; the editor reports
// whether a saved matrix is in effect.
void soft_matrix_applied_revisions_set(const std::string &routing, const std::string &decision);
std::string soft_matrix_applied_revision(const SoftMatrixDescriptor &descriptor);
