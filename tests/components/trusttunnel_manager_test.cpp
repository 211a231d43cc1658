// The TrustTunnel client TOML with a pinned certificate chain, the chain
// checks it shares with the import, and the escaping of every value the
// owner controls.
#include "components/trusttunnel_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "components/certificate_chain.h"
#include "config/section_record.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const char *name) { return std::string(KX_SOURCE_DIR) + "/tests/fixtures/certs/" + name; }

void write(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

class TrustTunnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    char tmpl[] = "/tmp/trusttunnel_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    section.reset(new section_record());
    section->uci_name = "tt1";
    section->tt.tt_hostname = std::string("vpn.example.org");
    section->tt.tt_username = std::string("user");
    section->tt.tt_password = std::string("pa\"ss\\word");
    section->tt.tt_addresses = config_list{"192.0.2.10:443"};
    built.trusttunnel_helper_port = 20100;
  }
  void TearDown() override {
    log_capture_stop();
    fs::remove_all(dir);
  }
  std::string toml() const { return slurp(dir + "/tt1.toml"); }
  int write_config() { return trusttunnel_write_client_config(section.get(), built, (dir + "/tt1.toml").c_str(), "info"); }

  std::string dir;
  section_record_ptr section;
  section_build built;
};

TEST_F(TrustTunnelConfigTest, APinnedChainIsWrittenNormalisedAndStillValidates) {
  // Windows line ends and blank lines between the blocks are the owner's
  // file; the TOML gets the normalised form.
  std::string chain = slurp(fixture("leaf.pem")) + "\n" + slurp(fixture("ca.pem"));
  std::string crlf;
  for (char c : chain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(dir + "/chain.pem", crlf);
  section->tt.tt_certificate = dir + "/chain.pem";
  ASSERT_EQ(write_config(), 0);
  const std::string text = toml();
  const size_t open = text.find("certificate = \"\"\"");
  ASSERT_NE(open, std::string::npos) << text;
  const size_t body = open + strlen("certificate = \"\"\"");
  const size_t close = text.find("\"\"\"", body);
  ASSERT_NE(close, std::string::npos);
  const std::string pinned = text.substr(body, close - body);
  EXPECT_EQ(pinned.find('\r'), std::string::npos);
  std::string again;
  int count = 0;
  EXPECT_EQ(cert_pem_chain_validate(pinned, &again, &count, nullptr), CERT_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(again, pinned) << "normalising twice changes nothing";
  EXPECT_EQ(fs::status(dir + "/tt1.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Skipping verification never reads the file.
  section->tt.tt_skip_verification = true;
  section->tt.tt_certificate = dir + "/missing.pem";
  ASSERT_EQ(write_config(), 0);
  EXPECT_NE(toml().find("certificate = \"\"\n"), std::string::npos);
}

TEST_F(TrustTunnelConfigTest, ABadChainGetsNoConfigurationAtAll) {
  const std::string leaf = slurp(fixture("leaf.pem"));
  const struct {
    const char *name;
    std::string content;
    const char *detail;
  } cases[] = {
      {"comment before the block", "issued by the VPN provider\n" + leaf, "Only PEM certificate blocks are allowed"},
      {"private key", leaf + "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END PRIVATE KEY-----\n",
       "Private keys are not accepted"},
      {"unterminated", leaf.substr(0, leaf.size() - 10), "PEM certificate block is not terminated"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "Invalid PEM certificate"},
      {"empty file", "", "Certificate path is not a regular certificate file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write(dir + "/tt1.toml", "stale");
    write(dir + "/bad.pem", c.content);
    section->tt.tt_certificate = dir + "/bad.pem";
    log_capture_clear();
    EXPECT_EQ(write_config(), -1);
    EXPECT_FALSE(fs::exists(dir + "/tt1.toml"));
    EXPECT_TRUE(logged(std::string("Section tt1: invalid TrustTunnel certificate ") + dir + "/bad.pem: " + c.detail));
  }
}

TEST_F(TrustTunnelConfigTest, OwnerTextCannotAddKeys) {
  section->tt.tt_addresses = config_list{"192.0.2.10:443\"]\nskip_verification = true\n#"};
  section->tt.tt_certificate = fixture("leaf.pem");
  ASSERT_EQ(write_config(), 0);
  const std::string text = toml();
  EXPECT_NE(text.find("password = \"pa\\\"ss\\\\word\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("addresses = [\"192.0.2.10:443\\\"]\\nskip_verification = true\\n#\"]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nskip_verification = false\n"), std::string::npos);
  EXPECT_EQ(text.find("\nskip_verification = true"), std::string::npos);
}

TEST(CertificateChain, PemAndBase64DerGiveTheSameNormalisedChain) {
  const std::string pem_text = slurp(fixture("leaf.pem"));
  std::string from_pem, detail;
  ASSERT_EQ(cert_pem_chain_validate(pem_text, &from_pem, nullptr, &detail), CERT_OK) << detail;
  // The Base64 body of the block, split over CR LF lines.
  std::string body = pem_text.substr(pem_text.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string from_der;
  int count = 0;
  ASSERT_EQ(cert_der_base64_chain_validate(crlf, &from_der, &count, &detail), CERT_OK) << detail;
  EXPECT_EQ(from_der, from_pem);
  EXPECT_EQ(count, 1);

  const struct {
    const char *name;
    std::string text;
    int code;
  } refused[] = {
      {"length not a multiple of four", "QUJD\nQQ", CERT_INVALID_BASE64},
      {"bad character", "QU*D", CERT_INVALID_BASE64},
      {"not DER", "QUJDRA==", CERT_INVALID_CERTIFICATE},
      {"trailing garbage", crlf + "QUJD", CERT_INVALID_CERTIFICATE},
  };
  for (const auto &r : refused) {
    std::string out;
    EXPECT_EQ(cert_der_base64_chain_validate(r.text, &out, nullptr, &detail), r.code) << r.name;
  }
  EXPECT_STREQ(cert_import_error_name(CERT_PRIVATE_KEY_NOT_ALLOWED), "private_key_not_allowed");
  EXPECT_STREQ(cert_import_error_name(-42), "internal_error");
}

}  // namespace
