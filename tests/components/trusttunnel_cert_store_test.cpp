// The managed TrustTunnel certificate store in a private root: an import in
// either form gives one normalised owner-only file named by its digest, a
// refused chain leaves nothing behind and never reaches a log line, and the
// start-up collection removes only stale, unreferenced, managed files.
#include "components/trusttunnel_cert_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "components/certificate_chain.h"
#include "core/environment.h"
#include "core/file_digest.h"
#include "core/uci_access.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = 3600;

std::string fixture(const char *name) { return std::string(KX_SOURCE_DIR) + "/tests/fixtures/certs/" + name; }

std::string with_crlf(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The Base64 body of the first PEM block.
std::string pem_body(const std::string &pem) {
  std::string body = pem.substr(pem.find('\n') + 1);
  return body.substr(0, body.find("-----END"));
}

void write_file(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

class TrustTunnelCertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tt_cert_store.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    scope = std::make_unique<env_fake_scope>(root);
    store = root + TRUSTTUNNEL_CERT_STORE_DIR;
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    kx_uci_free_context();
    scope.reset();
    fs::remove_all(root);
  }
  size_t stored_files() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(store, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  void write_config(const std::string &text) {
    write_file(root + "/etc/config/kestrelix", text);
    kx_uci_free_context();
  }

  std::string root, store;
  std::unique_ptr<env_fake_scope> scope;
};

TEST_F(TrustTunnelCertStore, EitherFormGivesOneNormalisedOwnerOnlyFile) {
  const std::string leaf = slurp(fixture("leaf.pem")), ca = slurp(fixture("ca.pem"));
  const trusttunnel_cert_import_result chain = trusttunnel_certificate_import("pem", with_crlf(leaf + ca).c_str());
  ASSERT_EQ(chain.code, CERT_OK) << chain.detail;
  EXPECT_EQ(chain.certificates, 2);
  EXPECT_EQ(chain.path, std::string(TRUSTTUNNEL_CERT_STORE_DIR) + "/" + chain.fingerprint + ".pem");
  const std::string stored = slurp(root + chain.path);
  std::string digest;
  ASSERT_EQ(text_sha256_hex(stored, &digest), 0);
  EXPECT_EQ(digest, chain.fingerprint);
  EXPECT_EQ(stored.find('\r'), std::string::npos);
  std::string again, detail;
  EXPECT_EQ(cert_pem_chain_validate(stored, &again, nullptr, &detail), CERT_OK) << detail;
  EXPECT_EQ(again, stored);
  struct stat st {};
  ASSERT_EQ(stat((root + chain.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The leaf alone as PEM and as Base64 DER split over CR LF lines: one file.
  const trusttunnel_cert_import_result pem = trusttunnel_certificate_import("pem", leaf.c_str());
  const trusttunnel_cert_import_result der =
      trusttunnel_certificate_import("der_base64", with_crlf(pem_body(leaf)).c_str());
  ASSERT_EQ(pem.code, CERT_OK) << pem.detail;
  ASSERT_EQ(der.code, CERT_OK) << der.detail;
  EXPECT_EQ(der.fingerprint, pem.fingerprint);
  EXPECT_EQ(der.path, pem.path);
  EXPECT_EQ(stored_files(), 2u);
}

TEST_F(TrustTunnelCertStore, ARefusedChainWritesNothingAndIsNeverLogged) {
  const std::string leaf = slurp(fixture("leaf.pem"));
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS3cr3tKeyMaterial\n-----END PRIVATE KEY-----\n";
  const struct {
    const char *format;
    std::string content;
    const char *error;
    const char *detail;
  } cases[] = {
      {nullptr, leaf, "invalid_argument", "Certificate format and content are required"},
      {"pem", "", "invalid_argument", "Certificate format and content are required"},
      {"p12", leaf, "invalid_argument", "Unsupported certificate format"},
      {"pem", "S3cr3tComment\n" + leaf, "invalid_certificate", "Only PEM certificate blocks are allowed"},
      {"pem", leaf + key, "private_key_not_allowed", "Private keys are not accepted"},
      {"pem", std::string(CERT_CHAIN_MAX + 1, 'A'), "certificate_too_large", "Certificate data is too large"},
      {"der_base64", "S3cr3tQ", "invalid_base64", "Invalid Base64 certificate data"},
  };
  for (const auto &c : cases) {
    const trusttunnel_cert_import_result r = trusttunnel_certificate_import(c.format, c.content.c_str());
    EXPECT_STREQ(cert_import_error_name(r.code), c.error) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_TRUE(r.path.empty());
  }
  EXPECT_EQ(stored_files(), 0u);
  EXPECT_FALSE(logged("S3cr3t"));
}

TEST_F(TrustTunnelCertStore, CollectionRemovesOnlyStaleUnreferencedManagedFiles) {
  const int64_t now = 1800000000;
  const struct {
    std::string name;
    int64_t age;
    bool kept;
  } files[] = {
      {std::string(63, 'a') + "1.pem", 23 * kHour, true},
      {std::string(63, 'a') + "2.pem", 25 * kHour, false},
      {std::string(63, 'a') + "3.pem", 100 * kHour, true},   // tt_certificate
      {std::string(63, 'a') + "4.pem", 100 * kHour, true},   // failover_tt_certificate, spelt with "//"
      {std::string(63, 'a') + "5.pem", -2 * kHour, true},    // from the future
      {std::string(63, 'A') + "6.pem", 100 * kHour, true},   // upper case: not ours
      {"notes.pem", 100 * kHour, true},
  };
  for (const auto &f : files) {
    const std::string path = store + "/" + f.name;
    write_file(path, "x");
    const timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // A link with a managed name to a stale file outside the store is never touched.
  const std::string outside = root + "/outside.pem";
  write_file(outside, "y");
  const std::string link = store + "/" + std::string(63, 'b') + "7.pem";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  const std::string dir = TRUSTTUNNEL_CERT_STORE_DIR;
  write_config("config section 'tt'\n\toption tt_certificate '" + dir + "/" + files[2].name + "'\n" +
               "config section 'backup'\n\toption failover_tt_certificate '" + dir + "//" + files[3].name + "'\n");

  EXPECT_EQ(trusttunnel_certs_gc(-1), -1);
  EXPECT_EQ(stored_files(), 8u);
  EXPECT_EQ(trusttunnel_certs_gc(now), 0);
  for (const auto &f : files) EXPECT_EQ(fs::exists(store + "/" + f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(logged("[trusttunnel_certificate] Removed 1 stale managed TrustTunnel certificate(s)"));

  // Without a readable configuration nothing is deleted.
  write_config("config section 'tt\n\toption tt_certificate\n");
  const timespec old[2] = {{now - 100 * kHour, 0}, {now - 100 * kHour, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (store + "/" + files[0].name).c_str(), old, 0), 0);
  EXPECT_EQ(trusttunnel_certs_gc(now), 0);
  EXPECT_TRUE(fs::exists(store + "/" + files[0].name));
  EXPECT_TRUE(logged("[trusttunnel_certificate] Managed certificate GC skipped: cannot read UCI"));
}

}  // namespace
