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
#include "cli/diagnostic_checks.h"
#include "cli/subscription_commands.h"
#include "cli_capture.h"
#include "components/fptn_server_cache.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "core/base64.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/http_client.h"
#include "core/http_parallel.h"
#include "core/logger.h"
#include "core/private_file.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_list_ranges.h"
#include "http_test_env.h"
#include "lists/community_index.h"
#include "lists/geoip_data.h"
#include "lists/global_excludes.h"
#include "lists/list_converter.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"
#include "log_capture.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "run_binary.h"
#include "singbox/custom_fragment.h"
#include "singbox/section_list_loaders.h"

namespace {

// Every input is twice the memory the allocator grants one buffer.
constexpr size_t kGranted = size_t(1) << 20;
constexpr size_t kInput = size_t(2) << 20;
constexpr const char *kAnnounced32MiB = "/big/33554432";
// A relay page whose first buffers (half its size) the memory grants.
constexpr size_t kLaterStagePage = kGranted * 3 / 2;

const std::string kLinks =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls&type=tcp#one\n"
    "trojan://secret-pass@b.example:443?security=tls#two\n";

std::string links_of_size(size_t size) {
  std::string text;
  while (text.size() < size) text += kLinks;
  return text;
}

// A JSON text the memory holds whose parsed document it does not: every
// entry is a few values, each far larger parsed than written.
constexpr size_t kJsonText = kGranted / 2;

std::string json_of(const std::string &open, const std::string &entry, const std::string &close) {
  std::string text = open + entry;
  while (text.size() < kJsonText) text += "," + entry;
  return text + close;
}

const std::string kXrayEntry =
    R"({"remarks":"x","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"v.example",)"
    R"("port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]}}]})";

std::string gzip_of(const std::string &text) {
  std::string path = http_test::temp_dir() + "/body";
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(system(("gzip -n " + path).c_str()), 0);
  return slurp(path + ".gz");
}

std::string file_with(const std::string &content, mode_t mode = 0644, const char *name = "input") {
  std::string path = http_test::temp_dir() + "/" + name;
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
  // One path refused, then run again with the memory there.
  void check(const refusal_row &row);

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
  const std::string xray = json_of("[", kXrayEntry, "]");
  // Relay pages: one larger than the rebuilt text may start at; the others
  // the memory takes in at first, each outgrowing it at a later stage (its
  // one block converted to text, the text rebuilt from many blocks, the
  // page converted whole).
  const std::string relay_page = "<html><body><pre>\n" + text + "</pre></body></html>";
  const std::string relay_block_page = "<html><body><pre>\n" + links_of_size(kLaterStagePage) + "</pre></body></html>";
  std::string relay_blocks_page = "<html><body>", relay_divs_page = "<html><body>";
  while (relay_blocks_page.size() < kLaterStagePage) relay_blocks_page += "<pre>" + links_of_size(16 << 10) + "</pre>";
  const std::string link = kLinks.substr(0, kLinks.find('\n'));
  while (relay_divs_page.size() < kLaterStagePage) relay_divs_page += "<div>" + link + "</div>\n";
  auto extract_relay = [](const std::string &page) {
    std::string body = page, error;
    int rc = subscription_extract_relay_page("https://translate.yandex.ru/translate?url=x", &body, nullptr, &error);
    bool extracted = body.find("<pre>") == std::string::npos && body.find("vless://") != std::string::npos;
    return outcome{rc == 0 && extracted, std::to_string(rc) + " " + error};
  };
  // A subscription only the cache can answer: the command has no transport.
  const std::string cached_url = "http://cached.example/sub";
  SubscriptionOptions command_options;
  subscription_options_init(&command_options);
  ASSERT_EQ(subscription_cache_write(subscription_cache_key_text(cached_url.c_str(), &command_options, nullptr).c_str(),
                                     text, nullptr),
            0);
  ASSERT_EQ(system("mkdir -p /tmp/kestrelix/geoip"), 0);
  std::ofstream("/tmp/kestrelix/geoip/index.json") << json_of(R"({"codes":[)", R"({"code":"zz","label":"Z"})", "]}");
  const std::string community_cache = "/tmp/kestrelix/community_lists_cache.json";
  std::ofstream(community_cache) << json_of(R"({"lists":[)", R"({"name":"google","label":"Google"})", "]}");
  const std::string fptn_answer = json_of(R"({"servers":[)", R"({"name":"s1"})", "]}");
  const std::string fragment = json_of(R"({"outbounds":[)", "1", "]}");
  auto parse_body = [&](const std::string &body) {
    SubscriptionResult result;
    int rc = subscription_parse_text(body.c_str(), &result, &options);
    return outcome{rc == 0 && result.count() > 0, std::to_string(rc) + " " + result.error};
  };

  std::string ranges = R"({"version":3,"rules":[{"ip_cidr":[)";
  for (uint32_t a = 0x01000000; ranges.size() < kInput; a += 2)
    ranges += (a == 0x01000000 ? "\"" : ",\"") + std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
              std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255) + "\"";
  ranges += "]}]}";
  const std::string ranges_file = http_test::temp_dir() + "/ranges.json";
  std::ofstream(ranges_file, std::ios::binary) << ranges;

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
      {"xray JSON subscription", "4 Failed to allocate memory to parse xray JSON subscription",
       "Cannot allocate memory to parse JSON (", [&] { return parse_body(xray); }},
      {"plain copy of a subscription body", "4 Failed to allocate memory for a copy of the subscription body",
       "Cannot allocate memory for a copy of the subscription body (",
       [&] {
         std::string copy;
         bool decoded = true;
         int rc = subscription_decode_base64_body(text.c_str(), &copy, &options, &decoded);
         return outcome{rc == 0 && copy == text,
                        std::to_string(rc) + " " + subscription_decode_error_text(rc, decoded)};
       }},
      {"relay page extract",
       "4 Yandex Translate subscription extraction failed: out of memory for the subscription text rebuilt from the page",
       "Yandex Translate subscription extraction failed: out of memory for the subscription text rebuilt from the page",
       [&] { return extract_relay(relay_page); }},
      {"relay page whose pre block outgrows the memory",
       "4 Yandex Translate subscription extraction failed: out of memory for a block of the page converted to text",
       "Yandex Translate subscription extraction failed: out of memory for a block of the page converted to text",
       [&] { return extract_relay(relay_block_page); }},
      {"relay page whose rebuilt text outgrows the memory",
       "4 Yandex Translate subscription extraction failed: out of memory for the subscription text rebuilt from the page",
       "Yandex Translate subscription extraction failed: out of memory for the subscription text rebuilt from the page",
       [&] { return extract_relay(relay_blocks_page); }},
      {"relay page converted whole",
       "4 Yandex Translate subscription extraction failed: out of memory for the page converted to text",
       "Yandex Translate subscription extraction failed: out of memory for the page converted to text",
       [&] { return extract_relay(relay_divs_page); }},
      {"parse_subscription --url of a cached subscription",
       "\"error\": \"Failed to allocate memory for cached subscription\"",
       "Cannot allocate memory for cached subscription",
       [&] {
         std::string printed =
             run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", "--url", cached_url});
         bool links = printed.rfind("vless://", 0) == 0 && printed.find("\"success\"") == std::string::npos;
         return outcome{links, links ? "links" : printed};
       }},
      {"GeoIP index", "-2",
       "Cannot allocate memory to parse /tmp/kestrelix/geoip/index.json",
       [&] {
         std::vector<geoip_index_entry> entries;
         int rc = geoip_load_index(entries);
         EXPECT_TRUE(rc == 0 || rc == GEOIP_INDEX_NO_MEMORY) << rc;
         return outcome{rc == 0 && !entries.empty(), std::to_string(rc)};
       }},
      {"community lists cache", "no_memory",
       "Cannot allocate memory to parse /tmp/kestrelix/community_lists_cache.json",
       [&] {
         bool no_memory = false;
         json_ptr doc(lists_read_json_object_file(community_cache.c_str(), kGranted, nullptr, &no_memory));
         return outcome{doc != nullptr, no_memory ? "no_memory" : "none"};
       }},
      {"FPTN status answer", "none", "Cannot allocate memory to parse FPTN status answer",
       [&] { return outcome{!fptn_server_names_of(fptn_answer).empty(), "none"}; }},
      {"custom sing-box fragment", "-1", "Cannot allocate memory to parse custom sing-box fragment",
       [&] {
         json_ptr doc;
         int rc = custom_fragment_parse_strict(fragment.data(), fragment.size(), &doc);
         return outcome{rc == 0 && doc, std::to_string(rc)};
       }},
      {"address ranges of a list's rule set", NFT_LIST_NO_MEMORY, "Section main: list refusal-list not applied: ",
       [&] {
         nft_list_ranges_cache_clear();
         nft_list_ranges_ptr read = nft_list_ranges_read(ranges_file, nft_list_source::rule_set);
         if (!read->ok()) lists_report_not_applied("config_nftables", "main", "refusal-list", ranges_file, read->failure);
         return outcome{read->ok() && read->entries[0].accepted > 0, read->ok() ? "read" : read->failure};
       }},
      {"parse_subscription --url normalising the names", "\"error\": \"Failed to allocate memory to normalize",
       "Cannot allocate memory to normalize subscription link names for --url export (",
       [&] {
         testing::internal::CaptureStdout();
         debug_cli_print_url_export(text);
         std::string printed = testing::internal::GetCapturedStdout();
         bool links = printed.rfind("vless://", 0) == 0 && printed.size() == text.size();
         return outcome{links, links ? "links" : printed.substr(0, 256)};
       }},
      {"parse_subscription of a file", "\"error\": \"Failed to allocate memory for file (",
       "Failed to allocate memory for file (",
       [&] {
         std::string printed =
             run_cli_command(debug_cli_cmd_parse_subscription, {"parse_subscription", file_with(text)});
         return outcome{printed.find("\"success\": 1") != std::string::npos, printed};
       }},
  };
  for (const refusal_row &row : rows) check(row);
}

// The list readers take a list an entry or a line at a time: only an entry
// larger than the memory granted is refused, the reader names the file, and
// the list is left out whole.
TEST_F(InputSizedRefusal, ListReadersRefuseAnEntryTheMemoryCannotHold) {
  const std::string big(kInput, 'a');
  const std::string excluded = file_with(R"({"version":2,"rules":[{"domain_suffix":[")" + big + R"("]}]})", 0644, "excl.json");
  const std::string idn = file_with(R"({"version":1,"rules":[{"domain":["bücher.example"],"domain_regex":[")" + big + R"("]}]})",
                                    0644, "idn.json");
  const std::string grouped = file_with(R"({"g":[")" + big + R"("]})", 0644, "grouped.json");
  const std::string text = file_with("a.example\n" + big + "\n", 0644, "mixed.txt");
  const std::string mixed = file_with(R"({"version":1,"rules":[{"domain_regex":[")" + big + R"("]}]})", 0644, "own.json");
  const std::string target = http_test::temp_dir() + "/out.json";
  ASSERT_EQ(system("mkdir -p /tmp/kestrelix/geoip"), 0);
  std::ofstream("/tmp/kestrelix/geoip/zz_v4.json") << R"(["192.0.2.0/24",")" + big + R"("])";
  config_record geoip_config;
  geoip_config.excluded_geoip = {"zz"};
  const char *entry_refused = " holds an entry larger than the memory available";
  const auto none = [](std::string_view) {};
  const refusal_row rows[] = {
      {"excluded list", "-1", entry_refused,
       [&] {
         int added = load_ruleset_into_arrays(excluded.c_str(), none, nullptr);
         return outcome{added == 1, std::to_string(added)};
       }},
      {"GeoIP list", "no_memory", entry_refused,
       [&] {
         const geoip_list_status status = geoip_load_list("zz", false, nullptr);
         return outcome{status == geoip_list_status::read,
                        status == geoip_list_status::no_memory ? "no_memory" : geoip_list_status_text(status)};
       }},
      {"GeoIP list of the global excludes", "left out",
       "global_excluded_geoip: cc=zz IPv4 left out: its file holds an entry larger than the memory available",
       [&] {
         apply_build build(geoip_config);
         config_lists_apply_global_excludes(&geoip_config, build);
         const bool joined = build.global.excluded_geoip_cidrs == config_list{"192.0.2.0/24"};
         return outcome{joined, build.global.excluded_geoip_cidrs.empty() ? "left out" : "partly joined"};
       }},
      {"GeoIP data check", "-2", entry_refused,
       [&] {
         const int count = geoip_data_file_count("zz", false, nullptr);
         return outcome{count == 2, std::to_string(count)};
       }},
      {"block count of a rule set", "-1", entry_refused,
       [&] {
         int rc = lists_write_count_from_ruleset(excluded.c_str(), target.c_str());
         return outcome{rc == 0, std::to_string(rc)};
       }},
      {"ASCII form of a domain list", "unresolved", entry_refused,
       [&] {
         std::string used = lists_resolve_local_domain_file(idn.c_str(), "local-s1-idn");
         return outcome{!used.empty(), used.empty() ? "unresolved" : used};
       }},
      {"grouped list file", "unread", entry_refused,
       [&] {
         int n = 0;
         bool read = lists_converter_extract_json_list(grouped.c_str(), nullptr, false, [&n](std::string_view) { ++n; });
         return outcome{read && n == 1, read ? "read" : "unread"};
       }},
      {"text list", "-2", " holds a line larger than the memory available",
       [&] {
         int rc = lists_convert_list_file(text.c_str(), target.c_str(), LISTS_LIST_MIXED);
         return outcome{rc == 0, std::to_string(rc)};
       }},
      {"mixed list of a section", "missing", entry_refused,
       [&] {
         lists_loader_reset_section_stats();
         config_record config;
         section_record section;
         section.uci_name = "s1";
         section.user_lists = {mixed};
         const apply_build build(config);
         json_ptr doc = sing_box_config_init();
         sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "s1-out");
         section_load_user_lists(doc.get(), &section, section_build(), 0, nullptr, nullptr, build);
         bool attached = lists_loader_missing_lists("s1") == nullptr;
         return outcome{attached, attached ? "attached" : "missing"};
       }},
  };
  for (const refusal_row &row : rows) check(row);
}

void InputSizedRefusal::check(const refusal_row &row) {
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

// The real binary, refused by its own allocator: "$0" is the program, the
// command's words follow, and no block of 8 MiB or more is granted.
std::string under_memory_limit(const std::string &command) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves its shadow memory up front, so an address-space
  // limit would stop it before main: its allocator refuses instead, every
  // block above 8 MiB, as a router without that memory would.
  const char *suite = getenv("ASAN_OPTIONS");
  std::string asan = std::string(suite ? suite : "") + ":allocator_may_return_null=1:max_allocation_size_mb=8";
  return "ASAN_OPTIONS='" + asan + "' " + command;
#else
  // The address space the program needs for a small file, and 8 MiB more:
  // a large input's buffer does not fit.
  static size_t limit_kib = 0;
  if (limit_kib == 0) {
    const std::string parse = "exec \"$0\" parse_subscription \"$1\"";
    auto fits = [&parse](size_t kib, const std::string &file) {
      run_result r = run_binary("/bin/sh", {"-c", "ulimit -v " + std::to_string(kib) + "; " + parse, KX_BINARY, file});
      return r.status == 0 && r.out.find("\"success\": 1") != std::string::npos;
    };
    std::string small = http_test::temp_dir() + "/small.txt";
    std::ofstream(small) << kLinks;
    size_t low = 0, high = size_t(4) << 20;  // KiB
    EXPECT_TRUE(fits(high, small));
    while (high - low > 1024) {
      size_t mid = (low + high) / 2;
      (fits(mid, small) ? high : low) = mid;
    }
    limit_kib = high + 8192;
  }
  return "ulimit -v " + std::to_string(limit_kib) + "; " + command;
#endif
}

constexpr size_t kLargeInput = size_t(15) << 20;

std::string large_links() {
  std::string text = links_of_size(kLargeInput);
  text.resize(kLargeInput);
  return text;
}

// A subscription file larger than the memory the program may take is
// answered, not aborted on.
TEST(InputSizedRefusalBinary, ParseSubscriptionOfALargeFileAnswersWithAnError) {
  std::string path = http_test::temp_dir() + "/large.txt";
  std::ofstream(path, std::ios::binary) << large_links();
  const std::string command = under_memory_limit("exec \"$0\" parse_subscription \"$1\"");
  run_result r = run_binary("/bin/sh", {"-c", command, KX_BINARY, path});
  EXPECT_LT(r.status, 128) << r.err;  // ended by itself, not by a signal (134 is an abort)
  EXPECT_NE(r.out.find("\"success\": 0"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to allocate memory for file (15728640 bytes)"), std::string::npos) << r.out;
}

// The --url export of a large subscription only the cache holds: the
// refusal is the answer, not the fetch error the cache was to stand in for.
TEST(InputSizedRefusalBinary, UrlExportOfALargeCachedSubscriptionNamesTheRefusal) {
  const std::string url = "http://cached.example/large";
  SubscriptionOptions options;
  subscription_options_init(&options);
  ASSERT_EQ(subscription_cache_set_dir("/etc/kestrelix/subscriptions"), 0);
  ASSERT_EQ(subscription_cache_write(subscription_cache_key_text(url.c_str(), &options, nullptr).c_str(), large_links(),
                                     nullptr),
            0);
  subscription_cache_set_dir(nullptr);
  const std::string command = under_memory_limit("exec \"$0\" parse_subscription --url \"$1\"");
  run_result r = run_binary("/bin/sh", {"-c", command, KX_BINARY, url});
  EXPECT_LT(r.status, 128) << r.err;  // ended by itself, not by a signal (134 is an abort)
  EXPECT_NE(r.out.find("\"error\": \"Failed to allocate memory for cached subscription\""), std::string::npos)
      << r.out.substr(0, 512) << r.err;
}

// A relay page only the cache holds, under caps on the whole heap the
// program may take ($KX_TEST_HEAP_LIMIT_MB, a debug build's): the page is
// read once, so wherever a cap falls the answer is the links or the named
// refusal, never a failed parse of a second pass the memory did not hold.
TEST(InputSizedRefusalBinary, RelayPageUnderAHeapCapIsExtractedOrRefused) {
#ifdef NDEBUG
  GTEST_SKIP() << "the heap cap is a debug build's";
#endif
  const std::string url = std::string("https://") + SUBSCRIPTION_RELAY_HOST +
                          "/translate?url=http%3A%2F%2Fcached.example%2Frelay&lang=de-de";
  SubscriptionOptions options;
  subscription_options_init(&options);
  ASSERT_EQ(subscription_cache_set_dir("/etc/kestrelix/subscriptions"), 0);
  const std::string page = "<!doctype html><html><body><pre>\n" + links_of_size(size_t(2) << 20) + "</pre></body></html>";
  ASSERT_EQ(subscription_cache_write(subscription_cache_key_text(url.c_str(), &options, nullptr).c_str(), page, nullptr),
            0);
  subscription_cache_set_dir(nullptr);
  bool refused = false, extracted = false;
  for (int cap_mib : {5, 6, 7, 8, 16}) {
    SCOPED_TRACE(cap_mib);
    run_result r = run_binary(KX_BINARY, {"parse_subscription", "--url", url}, "",
                              {"KX_TEST_HEAP_LIMIT_MB=" + std::to_string(cap_mib)});
    EXPECT_LT(r.status, 128) << r.err;  // ended by itself, not by a signal (134 is an abort)
    const bool links = r.out.rfind("vless://", 0) == 0;
    const bool named = r.out.find("\"error\": \"Yandex Translate subscription extraction failed: out of memory for ") !=
                       std::string::npos;
    EXPECT_TRUE(links || named) << r.out.substr(0, 512);
    refused = refused || named;
    extracted = extracted || links;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(extracted);
}

}  // namespace
