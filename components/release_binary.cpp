// Release archives of the helper clients, installed only after their digest,
// member names and the binary's own version were checked.
#include "components/release_binary.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "components/release_install.h"
#include "components/staged_archive.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_digest.h"
#include "core/file_utils.h"
#include "core/github_release.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/utf8_text.h"

namespace {

constexpr size_t kQueryOutputMax = 255;
constexpr size_t kPathMax = 4095;
constexpr int kExtractTimeoutMs = 30000;
constexpr int kDownloadTimeoutSeconds = 120;
// Decompresses $1 into $3, cut after $2 bytes: no path is ever part of the
// script text.
constexpr const char *kXzBoundedScript = "xz -d -c -- \"$1\" | head -c \"$2\" > \"$3\"";
constexpr mode_t kBinaryMode = 0755;

// The staging directory and everything in it go, whatever the outcome.
class staging_dir {
 public:
  ~staging_dir() {
    if (!path_.empty()) fs_remove_tree(path_.c_str());
  }
  bool create(const char *fixed_template) {
    std::string tmpl = env_path(fixed_template);
    if (!mkdtemp(tmpl.data())) return false;
    path_ = tmpl;
    return true;
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void trim_right(std::string *text) {
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
    text->pop_back();
}

int fail(const release_binary_request &r, const char *message) {
  logger_log(LOG_LEVEL_ERR, r.module, "%s", message);
  return -1;
}

// The .tar inside an .xz archive, written beside it: the stream must be
// sound, and what it decompresses to is cut one byte past the unpack limit,
// so a small archive never fills the staging file system.
bool xz_decompressed(const release_binary_request &r, const std::string &archive, const std::string &tar) {
  std::string ignored;
  if (command_run_argv_timeout({"xz", "-t", "--", archive}, kExtractTimeoutMs, &ignored, kQueryOutputMax) != 0)
    return false;
  const std::string cut_at = std::to_string(RELEASE_BINARY_UNPACKED_MAX + 1);
  if (command_run_argv_timeout({"sh", "-c", kXzBoundedScript, "sh", archive, cut_at, tar}, kExtractTimeoutMs,
                               &ignored, kQueryOutputMax) != 0)
    return false;
  struct stat st {};
  if (stat(tar.c_str(), &st) != 0) return false;
  if (static_cast<unsigned long long>(st.st_size) > RELEASE_BINARY_UNPACKED_MAX) {
    logger_log(LOG_LEVEL_ERR, r.module, "Refusing %s archive: it decompresses to over the limit of %llu bytes",
               r.display_name, RELEASE_BINARY_UNPACKED_MAX);
    return false;
  }
  return true;
}

// The archive is decompressed and extracted in the staging directory.
bool extracted(const release_binary_request &r, const std::string &dir, const std::string &archive) {
  std::string tar = archive;
  if (r.xz) {
    tar = archive.substr(0, archive.size() - 3);  // without ".xz"
    if (!xz_decompressed(r, archive, tar)) return false;
  }
  // Only plain files and directories named below the staging directory:
  // a link could point the install, or a later member, anywhere.
  if (!archive_members_safe(tar, r.xz ? archive_compression::none : archive_compression::gzip, r.display_name,
                            RELEASE_BINARY_UNPACKED_MAX, dir)) {
    logger_log(LOG_LEVEL_ERR, r.module, "Refusing %s archive that failed its member checks",
               r.display_name);
    return false;
  }
  std::string ignored;
  return command_run_argv_timeout({"tar", r.xz ? "-xf" : "-xzf", tar, "-C", dir}, kExtractTimeoutMs, &ignored,
                                  kQueryOutputMax) == 0;
}

enum class digest_check { matches, unpublished, mismatch };

digest_check archive_digest(const release_binary_request &r, const std::string &archive) {
  std::string published, actual;
  if (release_published_sha256(r.asset_url.c_str(), r.asset_name.c_str(), r.display_name, &published) != 0) {
    logger_log(LOG_LEVEL_ERR, r.module, "no published digest for %s", r.asset_name.c_str());
    return digest_check::unpublished;
  }
  if (file_sha256_hex(archive.c_str(), &actual) != 0 || !sha256_hex_equal(actual, published)) {
    logger_log(LOG_LEVEL_ERR, r.module, "%s does not match its published digest (expected sha256 %s, got %s)",
               r.asset_name.c_str(), published.c_str(), actual.empty() ? "unreadable" : actual.c_str());
    return digest_check::mismatch;
  }
  return digest_check::matches;
}

}  // namespace

int release_binary_query(const std::string &program, const char *flag, int timeout_ms, std::string *out) {
  out->clear();
  std::string text;
  if (command_run_argv_timeout({program, flag}, timeout_ms, &text, kQueryOutputMax) != 0) return -1;
  trim_right(&text);
  if (text.empty()) return -1;
  *out = text;
  return 0;
}

int glob_single_match(const std::string &pattern, std::string *out) {
  out->clear();
  if (pattern.empty()) return -1;
  glob_t g{};
  const int rc = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  const bool one = rc == 0 && g.gl_pathc == 1 && strlen(g.gl_pathv[0]) <= kPathMax;
  if (one) *out = g.gl_pathv[0];
  globfree(&g);
  return one ? 0 : -1;
}

int release_binary_install(const release_binary_request &r) {
  staging_dir staging;
  if (!staging.create(r.staging_template)) return fail(r, r.staging_failed);
  const std::string archive = staging.path() + "/" + r.asset_name;
  if (github_release_download(r.asset_url.c_str(), archive.c_str(), kDownloadTimeoutSeconds,
                              RELEASE_BINARY_ARCHIVE_MAX, r.display_name) != 0)
    return fail(r, r.download_failed);
  // Nothing of the archive runs, or is even unpacked, before it is known to
  // be the one the release published.
  // A release without a digest is never installed; the line above says
  // why, and nothing was extracted.
  switch (archive_digest(r, archive)) {
    case digest_check::matches: break;
    case digest_check::unpublished: return -1;
    case digest_check::mismatch: return fail(r, r.extract_failed);
  }
  const std::string unpack = staging.path() + "/x";
  if (mkdir(unpack.c_str(), 0700) != 0 || !extracted(r, unpack, archive)) return fail(r, r.extract_failed);
  std::string binary;
  if (glob_single_match(unpack + "/" + r.binary_pattern, &binary) != 0) {
    fail(r, r.binary_count_message);
    return fail(r, r.extract_failed);
  }
  struct stat st {};
  std::string version;
  if (lstat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || chmod(binary.c_str(), kBinaryMode) != 0 ||
      r.version_of(binary.c_str(), &version) != 0)
    return fail(r, r.validation_failed);
  if (version != r.expected_version) {
    logger_log(LOG_LEVEL_ERR, r.module, r.mismatch_format, utf8_log_quote(r.expected_version).c_str(),
               utf8_log_quote(kx_redact_text(version)).c_str());
    return -1;
  }
  if (file_copy_atomic(binary.c_str(), env_path(r.target).c_str(), kBinaryMode) != 0)
    return fail(r, r.install_failed);
  return 0;
}
