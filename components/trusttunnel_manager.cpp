// The TrustTunnel client TOML, with the section's pinned certificate chain
// checked and normalised before it is written.
#include "components/trusttunnel_manager.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "components/certificate_chain.h"
#include "components/release_binary.h"
#include "components/release_install.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/github_release.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "platform/unique_fd.h"
#include "core/file_utils.h"

namespace {

std::string toml_string(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void put_string(std::string &out, const char *key, const config_text &value) {
  out += std::string(key) + " = " + toml_string(value ? *value : std::string()) + "\n";
}

void put_bool(std::string &out, const char *key, bool value) {
  out += std::string(key) + " = " + (value ? "true" : "false") + "\n";
}

bool set(const config_text &text) { return text && !text->empty(); }

const char *section_display_name(const section_record *s) {
  if (s->display_name && !s->display_name->empty()) return s->display_name->c_str();
  return s->uci_name.empty() ? "<unknown>" : s->uci_name.c_str();
}

// The section's certificate file: a regular file of 1 to CERT_CHAIN_MAX
// bytes holding a valid PEM chain; its normalised form.
int read_pinned_chain(const std::string &path, std::string *pem, std::string *detail) {
  struct stat st {};
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *detail = "Certificate file cannot be opened";
    return CERT_STORAGE_ERROR;
  }
  if (fstat(fd.get(), &st) != 0) {
    *detail = "Certificate file cannot be inspected";
    return CERT_STORAGE_ERROR;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    *detail = "Certificate path is not a regular certificate file";
    return CERT_STORAGE_ERROR;
  }
  if (static_cast<size_t>(st.st_size) > CERT_CHAIN_MAX) {
    *detail = "Certificate file is too large";
    return CERT_TOO_LARGE;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n <= 0) {
      *detail = "Certificate file cannot be read";
      return CERT_STORAGE_ERROR;
    }
    have += static_cast<size_t>(n);
  }
  return cert_pem_chain_validate(text, pem, nullptr, detail);
}

}  // namespace

int trusttunnel_write_client_config(const section_record *s, const section_build &b, const char *path, const char *log_level) {
  if (!s || !path || !*path) return -1;
  std::string pinned;
  if (!s->tt.tt_skip_verification && set(s->tt.tt_certificate)) {
    std::string detail;
    const int rc = read_pinned_chain(*s->tt.tt_certificate, &pinned, &detail);
    if (rc != CERT_OK) {
      logger_log(LOG_LEVEL_ERR, "trusttunnel_mgr", "Section %s: invalid TrustTunnel certificate %s: %s",
                 section_display_name(s), s->tt.tt_certificate->c_str(),
                 detail.empty() ? cert_import_error_name(rc) : detail.c_str());
      unlink(path);
      return -1;
    }
  }
  std::string out;
  put_string(out, "loglevel", std::string(log_level && *log_level ? log_level : "info"));
  put_string(out, "vpn_mode", std::string("general"));
  put_bool(out, "killswitch_enabled", false);
  out += "killswitch_allow_ports = []\n";
  put_bool(out, "post_quantum_group_enabled", true);
  out += "exclusions = []\ndns_upstreams = []\n\n[endpoint]\n";
  put_string(out, "hostname", s->tt.tt_hostname);
  if (set(s->tt.tt_custom_sni)) put_string(out, "custom_sni", s->tt.tt_custom_sni);
  out += "addresses = [";
  for (size_t i = 0; i < s->tt.tt_addresses.size(); ++i) {
    if (i) out += ", ";
    // Escaped like every other string: a quote or a line end in an address
    // must not be able to add keys such as skip_verification.
    out += toml_string(s->tt.tt_addresses[i]);
  }
  out += "]\n";
  put_bool(out, "has_ipv6", s->tt.tt_has_ipv6);
  put_string(out, "username", s->tt.tt_username);
  put_string(out, "password", s->tt.tt_password);
  if (set(s->tt.tt_client_random)) put_string(out, "client_random", s->tt.tt_client_random);
  put_bool(out, "skip_verification", s->tt.tt_skip_verification);
  put_string(out, "upstream_protocol", s->tt.tt_protocol ? s->tt.tt_protocol : std::string("http2"));
  put_string(out, "tls_profile", set(s->tt.tt_tls_profile) ? s->tt.tt_tls_profile : std::string("chrome"));
  put_bool(out, "anti_dpi", s->tt.tt_anti_dpi);
  // The normalised PEM holds only Base64 lines and the two markers, so it
  // cannot close the multi-line string early.
  out += pinned.empty() ? "certificate = \"\"\n" : "certificate = \"\"\"" + pinned + "\"\"\"\n";
  out += "\n[listener.socks]\n";
  put_string(out, "address", "127.0.0.2:" + std::to_string(b.trusttunnel_helper_port));
  // The TOML holds the password: owner-only, in a directory of its own.
  if (file_write_atomic(path, out, 0600) != 0) {
    unlink(path);
    return -1;
  }
  return 0;
}

void trusttunnel_remove_configs(const char *dir) {
  if (!dir) return;
  dir_remove_files(dir, ".toml", [](const char *name) { return strlen(name) > 5; }, nullptr);
}

namespace {

constexpr const char *kMgr = "trusttunnel_mgr";
constexpr const char *kBinary = "/usr/bin/trusttunnel_client";
constexpr int kVersionTimeoutDefault = 10, kVersionTimeoutMin = 3, kVersionTimeoutMax = 60;
constexpr size_t kVersionMax = 63;

std::string release_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  static const struct {
    const char *machine, *arch;
  } kArch[] = {{"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"armv7l", "armv7"}, {"mips", "mips"}, {"mipsel", "mipsel"}};
  for (const auto &a : kArch)
    if (strcmp(u.machine, a.machine) == 0) return a.arch;
  logger_log(LOG_LEVEL_ERR, kMgr, "Unsupported architecture: %s", u.machine);
  return "";
}

std::string without_v(const std::string &tag) {
  return !tag.empty() && (tag[0] == 'v' || tag[0] == 'V') ? tag.substr(1) : tag;
}

}  // namespace

int trusttunnel_get_version(const char *program, std::string *out) {
  out->clear();
  const std::string path = program && *program ? program : env_path(kBinary);
  const int timeout_s = kx_uci_get_int("engine", "trusttunnel_version_timeout", kVersionTimeoutDefault,
                                       kVersionTimeoutMin, kVersionTimeoutMax);
  std::string text;
  if (release_binary_query(path, "-v", timeout_s * 1000, &text) != 0) return -1;
  const size_t blank = text.find_last_of(" \t\r\n");
  std::string word = blank == std::string::npos ? text : text.substr(blank + 1);
  word = without_v(word).substr(0, kVersionMax);
  if (word.empty()) return -1;
  *out = word;
  return 0;
}

int trusttunnel_install_release() {
  const std::string arch = release_arch();
  if (arch.empty()) return -1;
  std::string tag;
  if (github_release_latest_tag(release_latest_page(RELEASE_PROJECT_TRUSTTUNNEL).c_str(), "TrustTunnel latest release",
                                tag, RELEASE_TAG_MAX + 1) != 0 ||
      !release_token_valid(tag.c_str())) {
    logger_log(LOG_LEVEL_ERR, kMgr, "Failed to resolve latest GitHub release");
    return -1;
  }
  release_binary_request r;
  r.module = kMgr;
  r.display_name = "trusttunnel_client";
  r.asset_name = "trusttunnel_client-" + tag + "-linux-" + arch + ".tar.gz";
  r.asset_url = release_download_base(RELEASE_PROJECT_TRUSTTUNNEL) + "/" + tag + "/" + r.asset_name;
  r.staging_template = "/tmp/kestrelix-trusttunnel.XXXXXX";
  r.binary_pattern = "trusttunnel_client-*/trusttunnel_client";
  r.target = kBinary;
  r.expected_version = without_v(tag);
  r.version_of = trusttunnel_get_version;
  r.binary_count_message = "TrustTunnel archive must contain exactly one client binary";
  r.extract_failed = "Failed to extract trusttunnel_client safely";
  r.validation_failed = "Extracted trusttunnel_client failed executable validation";
  r.mismatch_format = "Extracted TrustTunnel version mismatch: expected=%s actual=%s";
  r.install_failed = "Failed to atomically install trusttunnel_client; previous binary preserved";
  r.download_failed = "Failed to download trusttunnel_client archive";
  r.staging_failed = "Failed to create TrustTunnel staging directory";
  logger_log(LOG_LEVEL_INFO, kMgr, "Downloading trusttunnel_client %s for %s...", tag.c_str(), arch.c_str());
  if (release_binary_install(r) != 0) return -1;
  const std::string dir = env_path("/tmp/kestrelix/trusttunnel");
  if (mkdir_p(dir.c_str(), 0755) == 0)
    file_write_atomic((dir + "/version").c_str(), (tag[0] == 'v' ? tag.substr(1) : tag) + "\n", 0644);
  logger_log(LOG_LEVEL_INFO, kMgr, "trusttunnel_client installed to %s", kBinary);
  return 0;
}
