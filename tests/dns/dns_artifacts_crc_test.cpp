#include "dns/dns_artifacts_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "dns/dnsmasq_takeover.h"
#include "dnsmasq_router.h"
#include "log_capture.h"
#include "unprivileged_files.h"

namespace {

using namespace dnsmasq_router;

TEST(DnsArtifactsCrc, FileAndDirectoryFingerprintsByNameAndContent) {
  if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
  sh("rm -rf /tmp/crc && mkdir -p /tmp/crc");
  EXPECT_EQ(dns_artifacts_dir_crc32("/tmp/crc"), 0u);
  EXPECT_EQ(dns_artifacts_dir_crc32("/tmp/missing"), 0u);
  ASSERT_TRUE(write_file("/tmp/crc/b.conf", "nftset=/b/4#inet#t#s\n"));
  ASSERT_TRUE(write_file("/tmp/crc/a.conf", "x"));
  EXPECT_EQ(dns_artifacts_file_crc32("/tmp/crc/a.conf"), static_cast<uint32_t>(crc32(0, (const Bytef *)"x", 1)));
  const uint32_t both = dns_artifacts_dir_crc32("/tmp/crc");
  // Names in byte order, each followed by its content CRC (little-endian).
  uint32_t expect = 0;
  for (const char *name : {"a.conf", "b.conf"}) {
    expect = crc32(expect, (const Bytef *)name, strlen(name));
    uint32_t c = dns_artifacts_file_crc32((std::string("/tmp/crc/") + name).c_str());
    unsigned char le[4] = {(unsigned char)c, (unsigned char)(c >> 8), (unsigned char)(c >> 16), (unsigned char)(c >> 24)};
    expect = crc32(expect, le, 4);
  }
  EXPECT_EQ(both, expect);
  sh("mv /tmp/crc/a.conf /tmp/crc/c.conf");
  EXPECT_NE(dns_artifacts_dir_crc32("/tmp/crc"), both);
  const std::vector<std::string> listed = {"b.conf", "c.conf", "gone.conf"};
  EXPECT_EQ(dns_artifacts_names_crc32(0, "/tmp/crc", listed), dns_artifacts_dir_crc32("/tmp/crc"));
  EXPECT_EQ(dns_artifacts_dir_crc32_suffixed("/tmp/crc", nullptr), 0u);
}

// A file or directory there that cannot be read gives no checksum: its 0
// is marked, so a caller never takes it for a missing file or for the
// content it had.
TEST(DnsArtifactsCrc, WhatCannotBeReadIsMarkedUnreadable) {
  if (!enter() || !unprivileged_files_scope::available()) GTEST_SKIP() << "needs root in the router sandbox";
  log_capture_start();
  sh("rm -rf /tmp/crc && mkdir -p /tmp/crc/dir.conf /tmp/crc/closed");
  sh("chmod 755 /tmp/crc && chmod 000 /tmp/crc/closed");
  ASSERT_TRUE(write_file("/tmp/crc/a.conf", "x"));
  ASSERT_TRUE(write_file("/tmp/crc/b.conf", "y"));
  sh("chmod 644 /tmp/crc/a.conf && chmod 000 /tmp/crc/b.conf");
  struct row {
    const char *what;
    std::function<void(bool *)> crc;
    bool unreadable;
    const char *logged;
  };
  const row rows[] = {
      {"readable file", [](bool *u) { return dns_artifacts_file_crc32("/tmp/crc/a.conf", u); }, false, nullptr},
      {"missing file", [](bool *u) { return dns_artifacts_file_crc32("/tmp/crc/none.conf", u); }, false, nullptr},
      {"directory in place of a file", [](bool *u) { return dns_artifacts_file_crc32("/tmp/crc/dir.conf", u); }, true,
       "Cannot read /tmp/crc/dir.conf for its checksum: Is a directory"},
      {"file its mode closes", [](bool *u) { return dns_artifacts_file_crc32("/tmp/crc/b.conf", u); }, true,
       "Cannot read /tmp/crc/b.conf for its checksum: Permission denied"},
      {"directory holding it", [](bool *u) { return dns_artifacts_dir_crc32_suffixed("/tmp/crc", ".conf", u); }, true,
       "Cannot read /tmp/crc/b.conf for its checksum"},
      {"directory its mode closes",
       [](bool *u) { return dns_artifacts_dir_crc32_suffixed("/tmp/crc/closed", ".conf", u); }, true,
       "Cannot read /tmp/crc/closed for its checksum: Permission denied"},
      {"missing directory", [](bool *u) { return dns_artifacts_dir_crc32_suffixed("/tmp/none", ".conf", u); }, false,
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    bool unreadable = false;
    {
      unprivileged_files_scope reader;
      r.crc(&unreadable);
    }
    EXPECT_EQ(unreadable, r.unreadable);
    if (r.logged) {
      EXPECT_TRUE(logged(r.logged));
    }
  }
  log_capture_stop();
}

TEST(DnsArtifactsCrc, ProductNames) {
  struct row {
    const char *name;
    int product;
  };
  const row rows[] = {{"kestrelix-main.conf", 1}, {"kestrelix_global_exclude.conf", 1}, {"pc-kids.conf", 1},
                      {"kestrelix.conf", 0},      {"kestrelix-main.conf.tmp", 0},     {".kestrelix-main.conf", 0},
                      {"owner.conf", 0},          {nullptr, 0}};
  for (const row &r : rows) EXPECT_EQ(dns_artifacts_is_product_conf(r.name), r.product) << (r.name ? r.name : "null");
}

// What moves the dnsmasq state fingerprint, and what must not.
TEST(DnsmasqStateFingerprint, ChangesOnlyWithTheForwardState) {
  if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
  const std::string base =
      "\nconfig dnsmasq\n\toption noresolv '1'\n\toption cachesize '0'\n\toption confdir '/tmp/dnsmasq.d'\n"
      "\tlist server '/lan.test/127.0.0.77'\n\tlist server '127.0.0.42'\n";
  struct row {
    const char *what;
    std::string from, to;  // text replaced in the package, or a shell step
    bool changes;
  };
  const row rows[] = {
      {"domain-scoped server", "/lan.test/127.0.0.77", "/lan.test/127.0.0.78", false},
      {"global server", "'127.0.0.42'", "'127.0.0.1#5359'", true},
      {"cachesize", "cachesize '0'", "cachesize '150'", true},
      {"noresolv", "noresolv '1'", "noresolv '0'", true},
      {"confdir", "/tmp/dnsmasq.d'", "/tmp/other.d'", true},
      {"own file content", "sh:echo '# edited' >> /tmp/dnsmasq.d/kestrelix.conf", "", true},
      {"another file", "sh:echo 'x' > /tmp/dnsmasq.d/owner.conf", "", false},
      {"product file", "sh:echo 'x' > /tmp/dnsmasq.d/kestrelix-main.conf", "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -rf /tmp/dnsmasq.d && mkdir -p /tmp/dnsmasq.d && echo '# own' > /tmp/dnsmasq.d/kestrelix.conf");
    ASSERT_TRUE(write_package("dhcp", base));
    const uint32_t before = dns_dnsmasq_state_fingerprint();
    EXPECT_EQ(dns_dnsmasq_state_fingerprint(), before);
    if (r.from.rfind("sh:", 0) == 0) {
      sh(r.from.substr(3));
    } else {
      std::string changed = base;
      changed.replace(changed.find(r.from), r.from.size(), r.to);
      ASSERT_TRUE(write_package("dhcp", changed));
    }
    EXPECT_EQ(dns_dnsmasq_state_fingerprint() != before, r.changes);
  }
}

TEST(DnsArtifactsCrc, InputHashPrimitives) {
  EXPECT_EQ(dns_artifacts_hash_str(DNS_ARTIFACTS_HASH_SEED, ""), 177594u);
  EXPECT_EQ(dns_artifacts_hash_str(DNS_ARTIFACTS_HASH_SEED, nullptr), 177594u);
  EXPECT_EQ(dns_artifacts_hash_u32(DNS_ARTIFACTS_HASH_SEED, 1), 6381404964u);
  // A file's presence and content both count; its path alone is not enough.
  if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
  sh("rm -f /tmp/hash.txt");
  const uint64_t missing = dns_artifacts_hash_file(DNS_ARTIFACTS_HASH_SEED, "/tmp/hash.txt");
  ASSERT_TRUE(write_file("/tmp/hash.txt", ""));
  const uint64_t empty = dns_artifacts_hash_file(DNS_ARTIFACTS_HASH_SEED, "/tmp/hash.txt");
  ASSERT_TRUE(write_file("/tmp/hash.txt", "a"));
  EXPECT_NE(missing, empty);
  EXPECT_NE(empty, dns_artifacts_hash_file(DNS_ARTIFACTS_HASH_SEED, "/tmp/hash.txt"));
}

}  // namespace
