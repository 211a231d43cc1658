// Buffers whose size a peer, a file or a child program sets, with the
// allocator refusing: each path ends in its own error, the process goes on,
// and the same path succeeds once the memory is there again. In-process the
// refusal comes from alloc_refuse_above; the real binary is refused by its
// own allocator (the sanitizer's size limit, or an address-space limit).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "cli/debug_commands.h"
#include "cli/subscription_commands.h"
#include "cli_capture.h"
#include "core/base64.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/http_client.h"
#include "core/http_parallel.h"
#include "core/logger.h"
#include "core/private_file.h"
#include "firewall/nft_batch.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "platform/fallible_alloc.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "run_binary.h"

namespace {

// Every input is twice the memory the allocator grants one buffer.
constexpr size_t kGranted = size_t(1) << 20;
constexpr size_t kInput = size_t(2) << 20;
constexpr const char *kAnnounced32MiB = "/big/33554432";

const std::string kLinks =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=tcp#one\n"
    "trojan://secret-pass@b.example:443?security=tls#two\n";

std::string links_of_size(size_t size) {
  std::string text;
  while (text.size() < size) text += kLinks;
  return text;
}

std::string gzip_of(const std::string &text) {
  std::string path = http_test::temp_dir() + "/body";
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(system(("gzip -n " + path).c_str()), 0);
  return slurp(path + ".gz");
}

std::string file_with(const std::string &content, mode_t mode = 0644) {
  std::string path = http_test::temp_dir() + "/input";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
  return path;
}

// How one attempt on a path ended: held (the input is in memory) or the
// error the caller is given.
struct outcome {
  bool held = false;
  std::string error;
};

struct refusal_row {
  const char *path;
  const char *error;   // part of the caller's error when refused
  const char *logged;  // the line the refusal writes
  std::function<outcome()> attempt;
};

class InputSizedRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    log_capture_start();
    http_global_init();
    fixtures = http_test::temp_dir();
    ASSERT_EQ(subscription_cache_set_dir((http_test::temp_dir() + "/subscriptions").c_str()), 0);
    server = http_test::start_fixture_server(fixtures);
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    subscription_options_init(&options);
    options.timeout_ms = 20000;
    options.hwid = "0123456789abcdef0123456789abcdef";
    options.cache_fallback = false;
  }
  void TearDown() override {
    subscription_cache_set_dir(nullptr);
    log_capture_stop();
  }

  outcome fetch_http(const std::string &path) {
    http_request_ptr request = http_request_create((base + path).c_str(), "GET");
    http_request_set_timeouts(request.get(), 5, 60);
    http_response_t response;
    int rc = http_execute(request.get(), &response, true, nullptr);
    return {rc == 0 && response.http_code == 200 && !response.body.empty(),
            "status " + std::to_string(rc) + " curl " + std::to_string(response.curl_code)};
  }

  outcome parallel_get(const std::string &path) {
    http_multi_ptr multi = http_multi_create();
    http_multi_add(multi.get(), (base + path).c_str(), nullptr, nullptr);
    http_multi_perform(multi.get(), 60);
    const http_multi_item_t &item = multi->items[0];
    return {item.status == 0 && item.response.body.size() == kInput,
            "status " + std::to_string(item.status) + " curl " + std::to_string(item.last_curl_code)};
  }

  outcome fetch_subscription(const std::string &url) {
    SubscriptionFetchOutput out;
    int rc = subscription_fetch(url.c_str(), nullptr, &options, &out);
    return {rc == 0 && !out.body.empty(), std::to_string(rc) + " " + out.error};
  }

  std::string fixtures, base;
  http_test::peer server;
  SubscriptionOptions options;
};

TEST_F(InputSizedRefusal, EachPathEndsInItsErrorAndWorksOnceMemoryIsThere) {
  const std::string text = links_of_size(kInput);
  ASSERT_TRUE(http_test::write_fixture(fixtures, "plain", text));
  ASSERT_TRUE(http_test::write_fixture(fixtures, "gzip", gzip_of(text)));
  const std::string cache_key = "refusal-cache";
  ASSERT_EQ(http_cache_store(cache_key.c_str(), text, 0, ""), 0);
  nft_batch_ptr batch = nft_batch_begin();
  ASSERT_TRUE(batch);
  constexpr size_t kLine = 503;  // "# ", 500 digits and the newline
  for (size_t written = 0; written < kInput; written += kLine) ASSERT_EQ(nft_batch_add(batch.get(), "# %0500d", 0), 0);

  const refusal_row rows[] = {
      // The server announces 32 MiB: the buffer grows with what arrives, so
      // the refusal comes at the first growth past the grant, not at once.
      {"HTTP body announced as 32 MiB", "curl 23", "Failed to allocate 2097152 bytes for response",
       [&] { return fetch_http(kAnnounced32MiB); }},
      {"HTTP body of a parallel download", "curl 23", "Failed to allocate 2097152 bytes for response",
       [&] { return parallel_get("/nocache/" + std::to_string(kInput)); }},
      {"whole-file read", "none", "Cannot allocate memory for file content",
       [&] {
         auto read = file_read_all(file_with(text).c_str());
         return outcome{read && read->size() == text.size(), "none"};
       }},
      {"private file", "no_memory", "Cannot allocate memory for ",
       [&] {
         std::string read;
         bool held = private_file_read(file_with(text, 0600), 2 * kInput, &read) == private_file_status::read;
         return outcome{held && read == text, held ? "read" : "no_memory"};
       }},
      {"HTTP cache body", "-1", "Cannot allocate memory for cached body of refusal-cache",
       [&] {
         std::string body;
         int rc = http_cache_body_read(cache_key.c_str(), nullptr, body);
         return outcome{rc == 0 && body == text, std::to_string(rc)};
       }},
      {"nft batch read back for apply", "-1", "Cannot allocate memory for nft batch",
       [&] {
         std::string read;
         int rc = nft_batch_read_text(batch.get(), read);
         return outcome{rc == 0 && read.size() >= kInput, std::to_string(rc)};
       }},
      {"subscription body", "4 Failed to allocate memory for response", "Failed to allocate memory for response",
       [&] { return fetch_subscription(base + "/fixture/plain"); }},
      {"gzip subscription body", "4 Failed to allocate memory for decompressed subscription",
       "bytes to decompress", [&] { return fetch_subscription(base + "/fixture/gzip"); }},
      {"app-link bridge output", "4 Failed to allocate memory for happ bridge stdout",
       "happ bridge fetch failed", [&] { return fetch_subscription("happ://crypt/big"); }},
      {"Base64 subscription body", "Failed to allocate memory for base64 decode",
       "Cannot allocate memory to decode subscription body",
       [&] {
         SubscriptionResult result;
         int rc = subscription_parse_text(base64_encode(text).c_str(), &result, &options);
         return outcome{rc == 0 && result.count() > 0, result.error};
       }},
      {"cached subscription", "none", "Cannot allocate memory for cached subscription",
       [&] {
         auto cached = subscription_cache_read(file_with(text).c_str());
         return outcome{cached && *cached == text, "none"};
       }},
      {"parse_subscription of a file", "\"error\": \"Failed to allocate memory for file (",
       "Failed to allocate memory for file (",
       [&] {
         std::string printed =
             run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", file_with(text)});
         return outcome{printed.find("\"success\": 1") != std::string::npos, printed};
       }},
  };
  for (const refusal_row &row : rows) {
    SCOPED_TRACE(row.path);
    log_capture_clear();
    {
      alloc_refusal_scope refused(kGranted);
      outcome o = row.attempt();
      EXPECT_FALSE(o.held);
      EXPECT_NE(o.error.find(row.error), std::string::npos) << o.error;
    }
    EXPECT_TRUE(logged(row.logged)) << [] {
      std::string all;
      for (const std::string &line : logged_lines()) all += line + "\n";
      return all;
    }();
    // The same input, with the memory there: nothing was left half-done.
    outcome again = row.attempt();
    EXPECT_TRUE(again.held) << again.error;
  }
}

// The daemon's view: a subscription whose new body cannot be held keeps the
// last good one from the cache, as after a provider's failure.
TEST_F(InputSizedRefusal, ARefusedSubscriptionBodyFallsBackToTheCache) {
  ASSERT_TRUE(http_test::write_fixture(fixtures, "sub", kLinks));
  options.cache_fallback = true;
  SubscriptionResult fresh;
  ASSERT_EQ(subscription_fetch_and_parse((base + "/fixture/sub").c_str(), &fresh, &options), 0) << fresh.error;

  ASSERT_TRUE(http_test::write_fixture(fixtures, "sub", links_of_size(kInput)));
  alloc_refusal_scope refused(kGranted);
  SubscriptionResult kept;
  ASSERT_EQ(subscription_fetch_and_parse((base + "/fixture/sub").c_str(), &kept, &options), 0) << kept.error;
  EXPECT_TRUE(kept.from_cache);
  EXPECT_EQ(kept.count(), 2u);
  EXPECT_EQ(kept.notice.rfind("Using stale cache after fetch error: Failed to allocate memory for response", 0), 0u)
      << kept.notice;
}

// The real binary, refused by its own allocator: a subscription file larger
// than the memory it may take is answered, not aborted on.
TEST(InputSizedRefusalBinary, ParseSubscriptionOfALargeFileAnswersWithAnError) {
  constexpr size_t kFile = size_t(15) << 20;
  std::string path = http_test::temp_dir() + "/large.txt";
  std::string text = links_of_size(kFile);
  text.resize(kFile);
  std::ofstream(path, std::ios::binary) << text;
  const std::string parse = "exec \"$0\" parse_subscription \"$1\"";
  std::string command = parse;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves its shadow memory up front, so an address-space
  // limit would stop it before main: its allocator refuses instead, every
  // block above 8 MiB, as a router without that memory would.
  const char *suite = getenv("ASAN_OPTIONS");
  std::string asan = std::string(suite ? suite : "") + ":allocator_may_return_null=1:max_allocation_size_mb=8";
  command = "ASAN_OPTIONS='" + asan + "' " + command;
#else
  // The address space the program needs for a small file, and 8 MiB more:
  // the large file's buffer does not fit.
  auto fits = [&parse](size_t kib, const std::string &file) {
    run_result r = run_binary("/bin/sh", {"-c", "ulimit -v " + std::to_string(kib) + "; " + parse, KX_BINARY, file});
    return r.status == 0 && r.out.find("\"success\": 1") != std::string::npos;
  };
  std::string small = http_test::temp_dir() + "/small.txt";
  std::ofstream(small) << kLinks;
  size_t low = 0, high = size_t(4) << 20;  // KiB
  ASSERT_TRUE(fits(high, small));
  while (high - low > 1024) {
    size_t mid = (low + high) / 2;
    (fits(mid, small) ? high : low) = mid;
  }
  command = "ulimit -v " + std::to_string(high + 8192) + "; " + command;
#endif
  run_result r = run_binary("/bin/sh", {"-c", command, KX_BINARY, path});
  EXPECT_LT(r.status, 128) << r.err;  // ended by itself, not by a signal (134 is an abort)
  EXPECT_NE(r.out.find("\"success\": 0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to allocate memory for file (15728640 bytes)"), std::string::npos) << r.out;
}

}  // namespace
