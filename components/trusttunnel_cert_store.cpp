// The managed TrustTunnel certificate store (see trusttunnel_cert_store.h).
// Module "trusttunnel_certificate". The content of an import is never logged
// or echoed: only its fingerprint and the number of certificates.
#include "components/trusttunnel_cert_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "components/certificate_chain.h"
#include "core/environment.h"
#include "core/file_digest.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "trusttunnel_certificate";
constexpr const char *kPemSuffix = ".pem";
constexpr size_t kManagedNameLength = SHA256_HEX_LENGTH + 4;  // digits + ".pem"
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char *kReferenceOptions[] = {"tt_certificate", "failover_tt_certificate"};

// Guards the store directory.
struct store_lock_tag {};
std::mutex &store_lock() { return process_wide<std::mutex, store_lock_tag>(); }

trusttunnel_cert_import_result failure(int code, const std::string &detail) {
  trusttunnel_cert_import_result r;
  r.code = code;
  r.detail = detail.empty() ? cert_import_error_name(code) : detail.substr(0, CERT_DETAIL_MAX);
  return r;
}

// The normalised PEM of the content: CERT_OK or a code with its detail.
int normalise(const char *format, const char *content, std::string *pem, int *count, std::string *detail) {
  if (!format || !content || !*content) {
    *detail = "Certificate format and content are required";
    return CERT_INVALID_ARGUMENT;
  }
  const std::string text(content);
  if (strcmp(format, "pem") == 0) {
    if (text.size() > CERT_CHAIN_MAX) {
      *detail = "Certificate data is too large";
      return CERT_TOO_LARGE;
    }
    return cert_pem_chain_validate(text, pem, count, detail);
  }
  if (strcmp(format, "der_base64") == 0) return cert_der_base64_chain_validate(text, pem, count, detail);
  *detail = "Unsupported certificate format";
  return CERT_INVALID_ARGUMENT;
}

int store_write(const std::string &name, const std::string &pem) {
  const std::string dir = env_path(TRUSTTUNNEL_CERT_STORE_DIR);
  std::lock_guard<std::mutex> guard(store_lock());
  if (mkdir_p(dir.c_str(), kDirMode) != 0 || chmod(dir.c_str(), kDirMode) != 0) return -1;
  return file_write_atomic((dir + "/" + name).c_str(), pem, kFileMode);
}

bool managed_name(const char *name) {
  if (strlen(name) != kManagedNameLength || strcmp(name + SHA256_HEX_LENGTH, kPemSuffix) != 0) return false;
  for (size_t i = 0; i < SHA256_HEX_LENGTH; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

// The names, within the store, of the files the sections refer to.
struct reference_walk {
  std::set<std::string> names;
  bool failed = false;
};

int collect_references(const char *section, void *user) {
  auto *walk = static_cast<reference_walk *>(user);
  const std::string prefix = std::string(TRUSTTUNNEL_CERT_STORE_DIR) + "/";
  for (const char *option : kReferenceOptions) {
    std::string value;
    const int rc = kx_uci_get("kestrelix", section, option, value);
    if (rc == -1) walk->failed = true;
    if (rc != 0 || value.compare(0, prefix.size(), prefix) != 0) continue;
    // "dir//x.pem" and "dir/./x.pem" name the same file.
    std::string rest = value.substr(prefix.size());
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    walk->names.insert(rest);
  }
  return 0;
}

bool stale(const struct stat &st, int64_t now) {
  const int64_t mtime = static_cast<int64_t>(st.st_mtime);
  return mtime <= now && now - mtime >= TRUSTTUNNEL_CERT_GC_AGE_S;
}

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

trusttunnel_cert_import_result trusttunnel_certificate_import(const char *format, const char *content) {
  std::string pem, detail;
  int count = 0;
  const int rc = normalise(format, content, &pem, &count, &detail);
  if (rc != CERT_OK) return failure(rc, detail);
  trusttunnel_cert_import_result r;
  if (text_sha256_hex(pem, &r.fingerprint) != 0) return failure(CERT_STORAGE_ERROR, "Managed certificate path is too long");
  const std::string name = r.fingerprint + kPemSuffix;
  if (store_write(name, pem) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to write managed certificate %s", name.c_str());
    return failure(CERT_STORAGE_ERROR, "Failed to write managed certificate");
  }
  r.path = std::string(TRUSTTUNNEL_CERT_STORE_DIR) + "/" + name;
  r.certificates = count;
  logger_log(LOG_LEVEL_INFO, kModule, "Stored managed TrustTunnel certificate %s (%d certificate(s))",
             r.fingerprint.c_str(), count);
  return r;
}

int trusttunnel_certs_gc(int64_t now) {
  if (now == -1) return -1;
  reference_walk walk;
  // A file that does not load reads as its last good load, which may not
  // name a certificate the owner's edit has just referenced.
  if (kx_uci_package_loads("kestrelix") == -1 ||
      kx_uci_foreach_section("kestrelix", "section", collect_references, &walk) < 0 || walk.failed) {
    logger_log(LOG_LEVEL_WARN, kModule, "Managed certificate GC skipped: cannot read UCI");
    return 0;
  }
  const std::string dir = env_path(TRUSTTUNNEL_CERT_STORE_DIR);
  std::lock_guard<std::mutex> guard(store_lock());
  std::unique_ptr<DIR, dir_closer> listing(opendir(dir.c_str()));
  if (!listing) return 0;
  int removed = 0;
  while (const dirent *entry = readdir(listing.get())) {
    if (!managed_name(entry->d_name) || walk.names.count(entry->d_name)) continue;
    const std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    if (path.size() >= FILE_PATH_MAX || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !stale(st, now))
      continue;
    if (unlink(path.c_str()) != 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Cannot remove stale managed certificate %s: %s", path.c_str(),
                 strerror(errno));
      continue;
    }
    ++removed;
  }
  if (removed > 0) logger_log(LOG_LEVEL_INFO, kModule, "Removed %d stale managed TrustTunnel certificate(s)", removed);
  return 0;
}
