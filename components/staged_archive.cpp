// Staged archive install (see staged_archive.h). Log module "archive".
#include "components/staged_archive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/bash_executor.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/string_utils.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kModule = "archive";
constexpr int kListTimeoutMs = 15000;
constexpr int kExtractTimeoutMs = 15000;
constexpr size_t kListingMax = 1048576;
constexpr size_t kMembersMax = 4096;

bool run_tar(const std::vector<std::string> &args, int timeout_ms, std::string *out) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ignored;
  return command_run_argv_timeout(argv, timeout_ms, out ? out : &ignored, kListingMax) == 0;
}

// Copies the staged tree over the destination, file by file.
int merge_tree(const std::string &from, const std::string &to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return file_copy_atomic(from.c_str(), to.c_str(), st.st_mode & 0777);
  if (!S_ISDIR(st.st_mode)) return -1;
  if (mkdir_p(to.c_str(), 0755) != 0) return -1;
  std::vector<std::string> names;
  {
    unique_dir d(opendir(from.c_str()));
    if (!d) return -1;
    while (dirent *e = readdir(d.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  for (const std::string &name : names)
    if (merge_tree(from + "/" + name, to + "/" + name) != 0) return -1;
  return 0;
}

// The size column of a long listing line (the third field in GNU and
// BusyBox tar alike: mode, owner/group, size): false unless it is digits.
bool member_size(const std::string &line, unsigned long long *out) {
  size_t pos = 0;
  for (int field = 0; field < 2; ++field) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return false;
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return false;
  }
  pos = line.find_first_not_of(' ', pos);
  if (pos == std::string::npos || !isdigit(static_cast<unsigned char>(line[pos]))) return false;
  unsigned long long size = 0;
  for (; pos < line.size() && isdigit(static_cast<unsigned char>(line[pos])); ++pos)
    if (__builtin_mul_overflow(size, 10ULL, &size) || __builtin_add_overflow(size, line[pos] - '0', &size))
      return false;
  if (pos < line.size() && line[pos] != ' ') return false;
  *out = size;
  return true;
}

// What the members take once unpacked, against the caller's limit and the
// room left where they are unpacked: a small archive may expand to fill the
// router's memory.
bool unpacked_size_fits(const std::vector<std::string> &details, const char *label, unsigned long long unpacked_max,
                        const std::string &unpack_dir) {
  unsigned long long total = 0;
  for (const std::string &line : details) {
    unsigned long long size = 0;
    if (!member_size(line, &size) || __builtin_add_overflow(total, size, &total)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refused %s archive: unreadable member size", label);
      return false;
    }
  }
  if (total > unpacked_max) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Refused %s archive: its members unpack to %llu bytes, over the limit of %llu bytes", label, total,
               unpacked_max);
    return false;
  }
  unsigned long long free_bytes = 0;
  if (fs_free_bytes(unpack_dir.c_str(), &free_bytes) &&
      (free_bytes < HTTP_DOWNLOAD_FREE_RESERVE || free_bytes - HTTP_DOWNLOAD_FREE_RESERVE < total)) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Refused %s archive: its members unpack to %llu bytes but only %llu bytes are free for %s (%zu bytes "
               "kept in reserve)",
               label, total, free_bytes, unpack_dir.c_str(), HTTP_DOWNLOAD_FREE_RESERVE);
    return false;
  }
  return true;
}

}  // namespace

bool archive_member_name_safe(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Every member is named safely and is a plain file or a directory (the
// long listing's first character, in GNU and BusyBox tar alike).
bool archive_members_safe(const std::string &archive, archive_compression compression, const char *label,
                          unsigned long long unpacked_max, const std::string &unpack_dir) {
  const bool gzip = compression == archive_compression::gzip;
  std::string names, long_listing;
  if (!run_tar({gzip ? "-tzf" : "-tf", archive}, kListTimeoutMs, &names) ||
      !run_tar({gzip ? "-tvzf" : "-tvf", archive}, kListTimeoutMs, &long_listing)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot read %s archive", label);
    return false;
  }
  const std::vector<std::string> members = text_non_empty_lines(names), details = text_non_empty_lines(long_listing);
  if (members.empty() || members.size() > kMembersMax || members.size() != details.size()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refused %s archive: unexpected member list", label);
    return false;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    // tar speaks up when it would rewrite a name (GNU tar strips a leading
    // "/" or "../" and says so): whatever it found, the archive is refused.
    if (members[i].rfind("tar:", 0) == 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refused %s archive: %s", label, kx_redact_text(members[i]).c_str());
      return false;
    }
    const char kind = details[i][0];
    if (!archive_member_name_safe(members[i]) || (kind != '-' && kind != 'd')) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refused %s archive: unsafe member '%s'", label,
                 kx_redact_text(members[i]).c_str());
      return false;
    }
  }
  return unpacked_size_fits(details, label, unpacked_max, unpack_dir);
}

int archive_install_staged(const std::string &archive, const std::string &dest_dir, const char *label,
                           unsigned long long unpacked_max) {
  std::string parent = dest_dir.substr(0, dest_dir.find_last_of('/'));
  if (!parent.empty() && mkdir_p(parent.c_str(), 0755) != 0) return -1;
  if (!archive_members_safe(archive, archive_compression::gzip, label, unpacked_max, parent.empty() ? "/" : parent))
    return -1;
  std::string stage = dest_dir + ".staging-XXXXXX";
  if (!mkdtemp(stage.data())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot stage %s archive", label);
    return -1;
  }
  int rc = -1;
  if (!run_tar({"-xzf", archive, "-C", stage}, kExtractTimeoutMs, nullptr))
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to unpack %s archive", label);
  else if (merge_tree(stage, dest_dir) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install %s files into %s", label, dest_dir.c_str());
  else
    rc = 0;
  fs_remove_tree(stage.c_str());
  return rc;
}
