// Cases of the cache side of subscription fetching: which URLs go through the
// translation relay and how its pages are unwrapped, where relayed and stale
// bodies are cached, which cache files the collection removes, the whitelist
// subscription's fall-back to its previously active cache, and the cache-only
// mode of parse_subscription. Every fetch that is allowed onto the network is
// answered by the fetch seam, or fails locally: no relay or provider host is
// contacted. Each sub-suite works in its own cache directory and removes it.
#include <dirent.h>

#include <cstring>
#include <string>

#include "cli/subscription_commands.h"
#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "config/subscription_cache_gc.h"
#include "config/subscription_section.h"
#include "core/env_canned_transfer.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_transport_state.h"
#include "platform/json_ptr.h"
#include "proxy/subscription_cache.h"
#include "proxy/subscription_fetch.h"
#include "proxy/subscription_fetch_and_parse.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "selftest/case_report.h"
#include "selftest/proxy_importers_suites.h"
#include "selftest/subscription_scratch_cache.h"

namespace {

constexpr const char *kUuid = "11111111-2222-4333-8444-555555555555";
// Where a fetch that the seam does not answer is sent instead of a real host:
// a local port nothing listens on, so it fails on the router itself.
constexpr const char *kDeadEndProxy = "socks5h://127.0.0.1:9";

SubscriptionOptions default_options() {
  SubscriptionOptions options;
  subscription_options_init(&options);
  return options;
}

bool store_body(const char *url, const std::string &body) {
  const SubscriptionOptions options = default_options();
  return subscription_cache_store_for_url(url, body.c_str(), &options) == 0;
}

void remove_body(const char *url) {
  const SubscriptionOptions options = default_options();
  subscription_cache_remove_for_url(url, &options);
}

// The deviations of a sub-suite, and the first of them for the detail line.
struct deviation_log {
  int count = 0;
  std::string first;
  void add(const std::string &what) {
    if (count++ == 0) first = what;
  }
};

// ---- translation relay --------------------------------------------------------------

// Every byte but letters, digits and "-._~" percent-encoded.
std::string relay_escape(const std::string &text) {
  static const char *const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string relay_url(const std::string &source, const char *lang) {
  return std::string("https://") + SUBSCRIPTION_RELAY_HOST + "/translate?url=" + relay_escape(source) + "&lang=" + lang;
}

const std::string kRelayLine =
    std::string("vless://") + kUuid + "@relay.example:443?security=tls&type=ws&sni=relay.example#relay";
const std::string kRelayPage = "<!doctype html><html><body><pre>#profile-title: Yandex relay\n" +
                               std::string("vless://") + kUuid +
                               "@relay.example:443?security=tls&amp;type=ws&amp;sni=relay.example#relay\n"
                               "</pre><script>vless://" + kUuid + "@script.example:443#script</script></body></html>";
const std::string kLiteralText = "#profile-title: literal <pre>text</pre>\nvless://" + std::string(kUuid) +
                                 "@literal.example:443?security=tls#literal-html-<html>\n";

struct url_check {
  const char *what;
  std::string url;
  int (*check)(const char *);
  int expected;
};

void check_relay_urls(deviation_log *log) {
  const url_check rows[] = {
      {"relay page", relay_url("https://sub.example.com/list", "en-en"), subscription_url_is_relay_host, 1},
      {"upper-case relay host", "https://TRANSLATE.YANDEX.RU/translate", subscription_url_is_relay_host, 1},
      {"longer host", "https://translate.yandex.ru.invalid/translate", subscription_url_is_relay_host, 0},
      {"relay host as user", "https://translate.yandex.ru@other.example.com/translate", subscription_url_is_relay_host,
       0},
      {"plain https", "https://sub.example.com/list", subscription_url_relay_eligible, 1},
      {"already relayed", relay_url("https://sub.example.com/list", "en-en"), subscription_url_relay_eligible, 0},
      {"happ", "happ://add/example", subscription_url_relay_eligible, 0},
      {"v2raytun", "v2raytun://import/example", subscription_url_relay_eligible, 0},
      {"incy", "incy://import/example", subscription_url_relay_eligible, 0},
      {"ssconf", "ssconf://sub.example.com/list", subscription_url_relay_eligible, 1},
  };
  for (const url_check &row : rows)
    if (row.check(row.url.c_str()) != row.expected) log->add(std::string("url check: ") + row.what);
}

struct page_case {
  const char *what;
  std::string page;
  bool relay;  // handed in with the relay URL, else with a plain provider URL
  int code;
  std::string expected;  // the body after extraction (when code is 0)
};

std::string html(const std::string &inner) { return "<!doctype html><html><body>" + inner + "</body></html>"; }

std::string stress_prefix() { return std::string("vless://") + kUuid + "@stress.example:443?"; }

void check_pages(deviation_log *log) {
  const std::string pre_line = std::string("vless://") + kUuid + "@pre.example:443?security=tls#one";
  const std::string text_line = "trojan://fixture@area.example:443?security=tls#two";
  const std::string div_raw = std::string("vless://") + kUuid + "@div.example:443?security=tls&amp;sni=div.example#body";
  const std::string div_line = std::string("vless://") + kUuid + "@div.example:443?security=tls&sni=div.example#body";
  const std::string ampersands(65536, '&');
  const page_case rows[] = {
      {"relay pre block", kRelayPage, true, 0, "#profile-title: Yandex relay\n" + kRelayLine + "\n"},
      {"not on the relay", kRelayPage, false, 0, kRelayPage},
      {"pre and textarea", html("<pre>" + pre_line + "</pre><textarea>" + text_line + "</textarea>"), true, 0,
       pre_line + "\n" + text_line + "\n"},
      {"div", html("<p>Copy configuration</p><div>" + div_raw + "</div>"), true, 0, div_line + "\n"},
      {"script only", html("<pre>nothing here</pre><script>window.proxy = \"vless://" + std::string(kUuid) +
            "@script.example:443#s\";</script>"),
       true, 611, ""},
      {"literal text", kLiteralText, true, 0, kLiteralText},
      {"no link", html("blocked"), true, 611, ""},
      {"two pre blocks without links", html("<pre>first</pre><pre>second</pre>"), true, 611, ""},
      {"64 KiB of ampersands", "<!doctype html><html><head></head><body><pre>" + stress_prefix() + ampersands + "#stress</pre></body></html>",
       true, 0, stress_prefix() + ampersands + "#stress\n"},
  };
  const std::string relay = relay_url("https://sub.example.com/list", "en-en");
  for (const page_case &row : rows) {
    std::string body = row.page, error;
    const char *url = row.relay ? relay.c_str() : "https://sub.example.com/subscription";
    const int code = subscription_extract_relay_page(url, &body, "selftest", &error);
    if (code != row.code || (code == 0 && body != row.expected))
      log->add(std::string("page: ") + row.what + " code=" + std::to_string(code) + " length=" +
               std::to_string(body.size()));
  }
}

// The relayed body is parsed and cached under the source URL, unwrapped.
void check_relayed_fetch(deviation_log *log) {
  const std::string source = "https://sub.example.com/list?token=a&mode=b";
  SubscriptionOptions options = default_options();
  options.proxy_url = kDeadEndProxy;
  {
    env_canned_transfer_scope canned(relay_url(source, "de-de"), kRelayPage);
    SubscriptionResult result;
    const int rc = subscription_fetch_and_parse_via_relay(source.c_str(), &result, &options);
    if (rc != 0 || !canned.hit() || result.count() != 1 || result.source_url != source || result.from_cache)
      log->add("relayed fetch rc=" + std::to_string(rc) + " count=" + std::to_string(result.count()));
  }
  options.allow_network = false;
  SubscriptionResult cached;
  if (subscription_fetch_and_parse(source.c_str(), &cached, &options) != 0 || !cached.from_cache ||
      cached.count() != 1 || cached.profile_title != "Yandex relay")
    log->add("relayed body not cached unwrapped under the source URL");
  remove_body(source.c_str());
}

// A relay URL's own cache: a fresh page without links falls back to the
// stale page, which is unwrapped (the result's notice says why the cache was
// used); cached pages and literal texts parse.
void check_relay_cache(deviation_log *log) {
  const std::string relay = relay_url("https://sub.example.com/list", "en-en");
  SubscriptionOptions options = default_options();
  options.proxy_url = kDeadEndProxy;
  if (!store_body(relay.c_str(), kRelayPage)) {
    log->add("cache store");
    return;
  }
  {
    env_canned_transfer_scope canned(relay, html("temporary failure"));
    SubscriptionResult result;
    const int rc = subscription_fetch_and_parse(relay.c_str(), &result, &options);
    if (rc != 0 || !canned.hit() || !result.from_cache || result.count() != 1 || result.failed != 0 ||
        result.profile_title != "Yandex relay" ||
        result.notice.find("Yandex Translate subscription extraction failed") == std::string::npos)
      log->add("stale relay page after a failed page rc=" + std::to_string(rc) + " count=" +
               std::to_string(result.count()) + " hit=" + std::to_string(canned.hit()) +
               " from_cache=" + std::to_string(result.from_cache) + " failed=" + std::to_string(result.failed) +
               " title=" + result.profile_title);
  }
  options.allow_network = false;
  SubscriptionResult stale;
  if (!store_body(relay.c_str(), kRelayPage) || subscription_fetch_and_parse(relay.c_str(), &stale, &options) != 0 ||
      !stale.from_cache || stale.count() != 1 || stale.failed != 0 || stale.profile_title != "Yandex relay" ||
      stale.proxies[0]->transport.value != "ws" || stale.proxies[0]->sni != "relay.example")
    log->add("cached relay page");
  SubscriptionResult literal;
  if (!store_body(relay.c_str(), kLiteralText) ||
      subscription_fetch_and_parse(relay.c_str(), &literal, &options) != 0 || !literal.from_cache ||
      literal.count() != 1 || literal.failed != 0 || literal.profile_title != "literal <pre>text</pre>")
    log->add("cached literal text");
  remove_body(relay.c_str());
}

// ---- cache collection -------------------------------------------------------------

const char *const kOrdinaryUrl = "https://ordinary.example.com/subscription";
const char *const kWhitelistUrl = "https://whitelist.example.com/subscription";

config_list one_url(const char *url) { return config_list{url}; }

void add_section(config_record *config, const char *name, uint32_t type) {
  config->sections.emplace_back(new section_record());
  section_record *s = config->sections.back().get();
  s->uci_name = name;
  s->display_name = name;
  s->connection_type = type;
  s->enabled = true;
  if (type == SECTION_TYPE_PROXY) {
    s->proxy_config_type = "subscription";
    s->subscription_url = one_url(kOrdinaryUrl);
  }
}

bool cache_gc_deviations(const selftests_scratch_cache &dir) {
  selftest_cases cases;
  config_record full, scoped;
  add_section(&full, "ordinary", SECTION_TYPE_PROXY);
  full.whitelist_proxy = kWhitelistUrl;
  add_section(&scoped, "blocked", SECTION_TYPE_BLOCK);
  scoped.whitelist_proxy = kWhitelistUrl;

  apply_build scoped_build(scoped);
  const bool kept =
      dir.files() == 3 && config_proxies_parse_all_sections(&scoped, scoped_build, false) == 0 && dir.files() == 3;
  if (!kept) cases.fail("scoped proxy parsing modified global subscription caches");
  const int removed = subscription_cache_gc(&full, apply_build(full));
  if (removed != 1 || dir.files() != 2) cases.fail("authoritative subscription cache GC result");
  remove_body(kOrdinaryUrl);
  if (dir.files() != 1) cases.fail("authoritative GC did not preserve ordinary subscription cache");
  remove_body(kWhitelistUrl);
  if (dir.files() != 0) cases.fail("authoritative GC did not preserve whitelist subscription cache");
  return cases.failures() != 0;
}

// ---- whitelist fall-back ---------------------------------------------------------------

const char *const kOldWhitelistUrl = "https://old-whitelist.example.invalid/sub";
const char *const kNewWhitelistUrl = "https://new-whitelist.example.invalid/sub";

std::string vless_line(const char *fragment) {
  return std::string("vless://") + kUuid + "@whitelist.example.com:443?security=tls&type=ws#" + fragment + "\n";
}

// The cache file of a URL under the whitelist options; empty on failure.
bool write_whitelist_body(const config_record &config, const char *url, const char *fragment) {
  SubscriptionOptions options;
  subscription_options_init_whitelist(&options, &config);
  char message[160];
  int status = 0;
  auto key = subscription_cache_path_for_url(url, &options, options.log_label, nullptr, &status, message,
                                             sizeof message);
  return key && subscription_cache_write(key->c_str(), vless_line(fragment), "whitelist fallback selftest") == 0;
}

bool whitelist_lifecycle_holds(const selftests_scratch_cache &dir) {
  config_record config;
  config.whitelist_proxy = kOldWhitelistUrl;
  std::string old_name;
  if (!write_whitelist_body(config, kOldWhitelistUrl, "whitelist-fallback") ||
      !subscription_whitelist_cache_name(&config, &old_name) || subscription_whitelist_cache_mark_active(&config) != 0)
    return false;
  const std::string old_path = dir.path() + "/" + old_name;

  // The URL changes: the marked file stays available until the new one is marked.
  config.whitelist_proxy = kNewWhitelistUrl;
  std::string marked;
  if (!subscription_whitelist_cached_body_path(&config, &marked) || marked != old_path ||
      subscription_cache_gc(&config, apply_build(config)) != 0 || !subscription_cache_file_usable(old_path.c_str()))
    return false;
  if (!write_whitelist_body(config, kNewWhitelistUrl, "current-whitelist")) return false;

  SubscriptionOptions options;
  subscription_options_init_whitelist(&options, &config);
  options.cache_fallback = true;
  options.external_cache_path = old_path.c_str();
  options.skip_cache = true;
  options.proxy_url = kDeadEndProxy;
  SubscriptionResult fallback;
  if (subscription_fetch_and_parse(kNewWhitelistUrl, &fallback, &options) != 0 || !fallback.from_cache ||
      !fallback.from_external_cache || fallback.count() != 1)
    return false;

  std::string none;
  return subscription_whitelist_cache_mark_active(&config) == 0 && subscription_cache_gc(&config, apply_build(config)) == 1 &&
         !subscription_cache_file_usable(old_path.c_str()) && !subscription_whitelist_cached_body_path(&config, &none);
}

}  // namespace

int selftests_count_cache_files(const char *directory) {
  DIR *dir = opendir(directory);
  if (!dir) return -1;
  int count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.' && text_ends_with(entry->d_name, ".cache")) count++;
  closedir(dir);
  return count;
}

int selftests_importers_translate_relay_logged(std::string *first_deviation) {
  deviation_log log;
  check_relay_urls(&log);
  check_pages(&log);
  {
    selftests_scratch_cache dir("/tmp/kestrelix-yandex-sub-cache.XXXXXX");
    if (!dir.ok()) {
      log.add("cache directory");
    } else {
      check_relayed_fetch(&log);
      check_relay_cache(&log);
    }
  }
  if (first_deviation) *first_deviation = log.first;
  return log.count ? -1 : 0;
}

int selftests_importers_translate_relay() { return selftests_importers_translate_relay_logged(nullptr); }

int selftests_importers_cache_gc() {
  selftest_cases cases;
  selftests_scratch_cache dir("/tmp/kestrelix-subscription-gc.XXXXXX");
  if (!dir.ok()) {
    cases.fail("subscription cache GC test directory setup");
    return 1;
  }
  if (!store_body(kOrdinaryUrl, "ordinary") || !store_body(kWhitelistUrl, "whitelist") ||
      file_write_text((dir.path() + "/deadbeef.cache").c_str(), "stale") != 0)
    return 1;
  if (cache_gc_deviations(dir)) return 1;
  cases.check(true, "scoped proxy parsing preserves global subscription caches");
  return 0;
}

int selftests_importers_whitelist_cache_lifecycle() {
  selftests_scratch_cache dir("/tmp/kestrelix-whitelist-cache.XXXXXX");
  if (!dir.ok()) return -1;
  return whitelist_lifecycle_holds(dir) ? 0 : -1;
}

int selftests_importers_cli_cache_fallback() {
  selftests_scratch_cache dir("/tmp/kestrelix-cli-sub-cache.XXXXXX");
  if (!dir.ok()) return -1;
  const char *url = "https://cli.example.invalid/subscription";
  http_transport_info_t info;
  info.state = HTTP_TRANSPORT_UNAVAILABLE;
  info.usable = false;
  SubscriptionOptions options = default_options();
  std::string proxy;
  debug_cli_subscription_transport_options(info, &options, &proxy);

  SubscriptionResult missing;
  const bool cache_only = subscription_fetch_and_parse(url, &missing, &options) == 7 && !missing.from_cache;
  SubscriptionResult cached;
  const bool served = store_body(url, vless_line("cached")) &&
                      subscription_fetch_and_parse(url, &cached, &options) == 0 && cached.from_cache &&
                      cached.count() == 1;
  remove_body(url);
  return cache_only && served ? 0 : -1;
}
