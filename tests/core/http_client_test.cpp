// The HTTP client against real peers on loopback: transports proved by what
// the server and the proxies served, redirects, TLS, limits, time-outs,
// shutdown aborts and the single retry through the bootstrap proxy.
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/bootstrap_route.h"
#include "core/http_fallback.h"
#include "core/http_transport.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/daemon_state.h"
#include "alloc_refusal.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "secret_rows.h"

namespace {

struct log_lines {
  static int count(const std::string &needle) { return logged_count(needle); }
  static std::string all() {
    std::string out;
    for (const auto &l : logged_lines()) out += l + "\n";
    return out;
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    http_global_init();
    server = http_test::start_http();
    ASSERT_TRUE(server.ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
  }
  void TearDown() override {
    daemon_mode = 0;
    daemon_shutdown_requested = 0;
    http_bootstrap_set_dns_query(nullptr);
    log_capture_stop();
  }

  int get(const std::string &url, http_response_t &response, http_error_info_t *error = nullptr,
          const char *proxy = nullptr, int total_s = 10) {
    http_request_ptr request = http_request_create(url.c_str(), "GET");
    if (!request) return -100;
    http_request_set_timeouts(request.get(), 5, total_s);
    if (proxy) request->transport_proxy = proxy;
    return http_execute(request.get(), &response, false, error);
  }

  http_test::peer server;
  std::string base;
};

TEST_F(HttpClientTest, RequestCreateChecksTheScheme) {
  EXPECT_FALSE(http_request_create(nullptr, "GET"));
  EXPECT_FALSE(http_request_create("ftp://example.org/x", "GET"));
  EXPECT_FALSE(http_request_create("HTTP://example.org/x", "GET"));
  EXPECT_FALSE(http_request_create("file:///etc/passwd", "GET"));
  EXPECT_TRUE(http_request_create("http://example.org/x", "GET"));
  auto request = http_request_create("https://example.org/x", nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->total_timeout_s, 60);
  EXPECT_EQ(request->connect_timeout_s, 20);
}

TEST_F(HttpClientTest, HeadersAreLimitedAndSecretsHidden) {
  auto request = http_request_create((base + "/headers").c_str(), "GET");
  ASSERT_TRUE(request);
  http_request_add_header(request.get(), "X-Api-Key", "topsecret");
  http_request_add_header(request.get(), "X-Injected", "a\r\nEvil: 1");
  for (int i = 1; i < 32; ++i) http_request_add_header(request.get(), ("X-H" + std::to_string(i)).c_str(), "v");
  EXPECT_EQ(request->headers.size(), 32u);
  http_request_add_header(request.get(), "X-Over", "v");
  EXPECT_EQ(request->headers.size(), 32u);
  EXPECT_EQ(log_lines::count("Maximum number of headers reached (32)"), 1);
  EXPECT_EQ(log_lines::count("topsecret"), 0);
  EXPECT_EQ(log_lines::count("Added header: X-Api-Key: <hidden>"), 1);

  http_response_t response;
  ASSERT_EQ(http_execute(request.get(), &response, true, nullptr), 0);
  EXPECT_NE(response.body.find("X-Api-Key: topsecret"), std::string::npos);
  EXPECT_NE(response.body.find("X-H31: v"), std::string::npos);
  EXPECT_EQ(response.body.find("Evil"), std::string::npos);
  EXPECT_EQ(response.body.find("X-Over"), std::string::npos);
}

TEST_F(HttpClientTest, GetHeadAndPostReadTheAnswer) {
  http_response_t response;
  ASSERT_EQ(get(base + "/file/100", response), 0);
  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.body.size(), 100u);
  EXPECT_EQ(response.etag, "\"v1\"");
  EXPECT_EQ(response.last_modified, 1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(response.effective_url, base + "/file/100");

  auto head = http_request_create((base + "/status/404").c_str(), "HEAD");
  ASSERT_EQ(http_execute(head.get(), &response, false, nullptr), 0);
  EXPECT_EQ(response.http_code, 404);
  EXPECT_TRUE(response.body.empty());

  auto post = http_request_create((base + "/echo").c_str(), "POST");
  post->has_body = true;
  post->body = "payload=1";
  ASSERT_EQ(http_execute(post.get(), &response, false, nullptr), 0);
  EXPECT_EQ(response.body, "POST payload=1");

  // An HTTP error answer is a completed transfer.
  ASSERT_EQ(get(base + "/status/500", response), 0);
  EXPECT_EQ(response.http_code, 500);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToFive) {
  http_response_t response;
  ASSERT_EQ(get(base + "/redirect/5", response), 0);
  EXPECT_EQ(response.http_code, 200);
  EXPECT_EQ(response.body, "done");
  EXPECT_EQ(response.effective_url, base + "/redirect/0");

  http_error_info_t error;
  EXPECT_EQ(get(base + "/redirect/6", response, &error), -4);
  EXPECT_EQ(response.curl_code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_TRUE(error.set);
  EXPECT_EQ(error.curl_code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(HttpClientTest, CustomHeadersStayWithTheirHost) {
  http_test::peer other = http_test::start_http("127.0.0.2");
  ASSERT_TRUE(other.ok());
  std::string other_url = "http://127.0.0.2:" + std::to_string(other.port()) + "/headers";
  // Same host: the header follows. Another host: it does not.
  for (const std::string &target : {base + "/headers", other_url}) {
    auto request = http_request_create((base + "/goto?url=" + target).c_str(), "GET");
    http_request_add_header(request.get(), "X-Api-Token", "abc");
    http_response_t response;
    ASSERT_EQ(http_execute(request.get(), &response, false, nullptr), 0);
    EXPECT_EQ(response.http_code, 200);
    bool same_host = target.find("127.0.0.1") != std::string::npos;
    EXPECT_EQ(response.body.find("X-Api-Token: abc") != std::string::npos, same_host) << target;
  }
  EXPECT_EQ(other.count("path", "/headers"), 1);
}

TEST_F(HttpClientTest, BodyCapIsExactly32MiB) {
  http_response_t response;
  ASSERT_EQ(get(base + "/big/33554432", response, nullptr, nullptr, 60), 0);
  EXPECT_EQ(response.body.size(), 33554432u);
  EXPECT_EQ(response.body.c_str()[33554432], '\0');
  EXPECT_LE(response.body.capacity(), 33554432u);

  http_error_info_t error;
  EXPECT_EQ(get(base + "/big/33554433", response, &error, nullptr, 60), -4);
  EXPECT_EQ(response.curl_code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(log_lines::count("Response size exceeds maximum (33554432 bytes)"), 1);
}

// A body whose length the server announced is held once: after the first
// 64 KiB the buffer grows straight to the announced length, so a grant that
// holds the body but not the doubling step past it still takes the whole
// body, in a buffer of exactly its size.
TEST_F(HttpClientTest, AnAnnouncedBodyIsHeldInOneBufferOfItsSize) {
  constexpr size_t kBody = size_t(3) << 20;
  alloc_refusal_scope granted(kBody + (size_t(1) << 19));
  http_response_t response;
  ASSERT_EQ(get(base + "/big/" + std::to_string(kBody), response, nullptr, nullptr, 60), 0);
  EXPECT_EQ(response.body.size(), kBody);
  EXPECT_EQ(response.body.capacity(), kBody);
}

TEST_F(HttpClientTest, StallingServerTimesOut) {
  http_response_t response;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(base + "/stall/10", response, nullptr, nullptr, 1), -4);
  EXPECT_EQ(response.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // not the stall's 10 s
  EXPECT_TRUE(http_failure_is_network(-4, response.curl_code));
}

TEST_F(HttpClientTest, ShutdownAbortsATransferInDaemonMode) {
  daemon_mode = 1;
  // The shutdown comes once the server has the request: a transfer under way
  // is what must be aborted.
  std::thread stopper([this] {
    for (int waited = 0; waited < 60000 && server.count("path", "/slow/100") == 0; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    daemon_shutdown_requested = 1;
  });
  http_response_t response;
  auto start = std::chrono::steady_clock::now();
  int status = get(base + "/slow/100", response);
  stopper.join();
  EXPECT_EQ(status, -4);
  EXPECT_EQ(response.curl_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(http_failure_is_network(-4, CURLE_ABORTED_BY_CALLBACK));
}

// In daemon mode every socket carries the mark that lets the daemon's own
// traffic bypass the proxy rules; counted by an nft rule of this test's
// private namespace.
TEST_F(HttpClientTest, DaemonModeMarksSockets) {
  std::string port = std::to_string(server.port());
  ASSERT_EQ(system(("nft add table ip kxt && nft add chain ip kxt out '{ type filter hook output priority 0; }' && "
                    "nft add rule ip kxt out tcp dport " + port + " meta mark 0x20000 counter")
                       .c_str()),
            0);
  auto marked = [] {
    std::string out;
    FILE *p = popen("nft list chain ip kxt out", "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 8);
  };
  http_response_t response;
  ASSERT_EQ(get(base + "/file/1", response), 0);
  EXPECT_EQ(marked(), 0);
  daemon_mode = 1;
  ASSERT_EQ(get(base + "/file/1", response), 0);
  EXPECT_GT(marked(), 0);
}

TEST_F(HttpClientTest, GzipBodyArrivesAsSent) {
  http_response_t response;
  ASSERT_EQ(get(base + "/gzip/70000", response), 0);
  ASSERT_GE(response.body.size(), 2u);
  // No encoding was asked for, so the bytes are the server's own; the
  // subscription parser inflates them itself.
  EXPECT_EQ(static_cast<unsigned char>(response.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(response.body[1]), 0x8b);
  EXPECT_LT(response.body.size(), 70000u);
}

TEST_F(HttpClientTest, FailureClasses) {
  struct row {
    int status, curl;
    bool network;
  } rows[] = {
      {0, 42, false}, {-4, 42, false}, {-2, 0, true},  {-4, 0, true},  {-5, 0, true},  {0, 6, true},
      {0, 7, true},   {0, 28, true},   {0, 52, true},  {0, 55, true},  {0, 56, true},  {0, 0, false},
      {-1, 0, false}, {-3, 0, false},  {0, 60, false}, {0, 23, false}, {0, 47, false},
  };
  for (const row &r : rows) {
    EXPECT_EQ(http_failure_is_network(r.status, r.curl), r.network) << r.status << " " << r.curl;
    if (r.status == 0) {
      EXPECT_EQ(http_curl_code_is_network(r.curl), r.network) << r.curl;
    }
  }
}

TEST_F(HttpClientTest, RetryOnceThroughTheRetryProxyOnNetworkFailure) {
  http_test::peer proxy = http_test::start_socks5();
  ASSERT_TRUE(proxy.ok());
  std::string proxy_url = "socks5://127.0.0.1:" + std::to_string(proxy.port());

  // The first route cannot connect (nothing listens on 127.0.0.3); the
  // proxy reaches the server on another address.
  struct {
    std::string url;
    std::string transport_proxy;
    int expect_status;
    long expect_code;
    int expect_proxy_uses;
  } cases[] = {
      // Connect error: two attempts, the second through the proxy.
      {"http://127.0.0.3:9/x", "", -4, 0, 1},
      // An HTTP 404 is an answer: no retry.
      {base + "/status/404", "", 0, 404, 0},
      // Already through the retry proxy: never repeated.
      {"http://127.0.0.3:9/x", proxy_url, -4, 0, 1},
  };
  int uses = 0;
  for (const auto &c : cases) {
    auto request = http_request_create(c.url.c_str(), "GET");
    request->retry_proxy = proxy_url;
    request->transport_proxy = c.transport_proxy;
    request->label = "retry test";
    http_request_set_timeouts(request.get(), 2, 5);
    http_response_t response;
    http_error_info_t error;
    EXPECT_EQ(http_execute_with_retry(request.get(), &response, true, &error), c.expect_status) << c.url;
    EXPECT_EQ(response.http_code, c.expect_code);
    uses += c.expect_proxy_uses;
    EXPECT_EQ(proxy.count("kind", "socks5"), uses) << c.url;
  }
  EXPECT_EQ(log_lines::count("retry test: selected transport failed for http://127.0.0.3:9; retrying this request "
                             "via bootstrap"),
            1);

  // A retry that succeeds: the server reached only through the proxy.
  auto request = http_request_create((base + "/file/10").c_str(), "GET");
  request->retry_proxy = proxy_url;
  request->transport_proxy = "socks5://127.0.0.3:9";  // a dead proxy
  http_response_t response;
  EXPECT_EQ(http_execute_with_retry(request.get(), &response, false, nullptr), 0);
  EXPECT_EQ(response.body.size(), 10u);
  EXPECT_EQ(log_lines::count("HTTP request: request transport succeeded via bootstrap for"), 1);
}

TEST_F(HttpClientTest, EachTransportKindReallyCarriesTheRequest) {
  ASSERT_TRUE(http_test::set_hosts({{"direct.test", "127.0.0.1"}}));
  http_test::peer http_proxy = http_test::start_http_proxy();
  http_test::peer socks = http_test::start_socks5();
  ASSERT_TRUE(http_proxy.ok() && socks.ok());
  std::string port = std::to_string(server.port());
  http_response_t response;

  // Plain direct: the name resolved by the system.
  ASSERT_EQ(get("http://direct.test:" + port + "/file/1", response), 0);
  EXPECT_EQ(server.count("host", "direct.test:" + port), 1);
  // Literal-IP direct.
  ASSERT_EQ(get(base + "/file/2", response), 0);
  EXPECT_EQ(server.count("path", "/file/2"), 1);
  EXPECT_EQ(log_lines::count("literal IP direct"), 1);
  // Explicit HTTP proxy.
  std::string hp = "http://127.0.0.1:" + std::to_string(http_proxy.port());
  ASSERT_EQ(get("http://direct.test:" + port + "/file/3", response, nullptr, hp.c_str()), 0);
  EXPECT_EQ(http_proxy.count("target", "http://direct.test:" + port + "/file/3"), 1);
  // Explicit SOCKS5 proxy with credentials: the password never reaches a log line.
  std::string sp = "socks5://127.0.0.1:" + std::to_string(socks.port());
  ASSERT_EQ(get(base + "/file/4", response, nullptr, sp.c_str()), 0);
  EXPECT_EQ(socks.count("host", "127.0.0.1"), 1);
  auto labelled = http_request_create((base + "/file/5").c_str(), "GET");
  labelled->label = "proxy job";
  labelled->transport_proxy = "http://user:pa55word@127.0.0.1:" + std::to_string(http_proxy.port());
  ASSERT_EQ(http_execute(labelled.get(), &response, true, nullptr), 0);
  EXPECT_EQ(log_lines::count("proxy job: using explicit proxy via http://127.0.0.1:"), 1) << log_lines::all();
  EXPECT_EQ(log_lines::count("pa55word"), 0);
  EXPECT_EQ(server.count("path", "/file/"), 5);
}

// The bootstrap proxy gets addresses, never names: the name is resolved
// through the bootstrap runtime's DNS (127.0.0.45) and pinned on the handle,
// redirects to other names are pinned again.
TEST_F(HttpClientTest, BootstrapProxyWithPinnedResolution) {
  daemon_mode = 1;
  http_bootstrap_set_dns_query(http_test::udp_dns_query);
  http_test::peer dns =
      http_test::start_dns("127.0.0.45", 53, {{"pinned.test", "127.0.0.1"}, {"other.test", "127.0.0.1"}});
  http_test::peer socks = http_test::start_socks5("127.0.0.2", 19999);
  ASSERT_TRUE(dns.ok() && socks.ok());
  std::string port = std::to_string(server.port());
  http_response_t response;

  ASSERT_EQ(get("http://pinned.test:" + port + "/file/7", response, nullptr, BOOTSTRAP_PROXY_URL), 0);
  EXPECT_EQ(response.body.size(), 7u);
  EXPECT_EQ(dns.count("name", "pinned.test"), 1);
  EXPECT_EQ(socks.count("atyp", "ipv4"), 1);
  EXPECT_EQ(socks.count("atyp", "domain"), 0);
  EXPECT_EQ(server.count("host", "pinned.test:" + port), 1);

  // Five hand-followed hops, the last to another name; a sixth is refused.
  std::string to = "http://other.test:" + port + "/file/3";
  ASSERT_EQ(get("http://pinned.test:" + port + "/redirect/4?to=" + to, response, nullptr, BOOTSTRAP_PROXY_URL), 0);
  EXPECT_EQ(response.body, "abc");
  EXPECT_EQ(dns.count("name", "other.test"), 1);
  EXPECT_EQ(socks.count("atyp", "domain"), 0);
  EXPECT_EQ(get("http://pinned.test:" + port + "/redirect/6", response, nullptr, BOOTSTRAP_PROXY_URL), -4);
  EXPECT_EQ(response.curl_code, CURLE_TOO_MANY_REDIRECTS);
  // A redirect to another scheme ends the transfer.
  EXPECT_EQ(get("http://pinned.test:" + port + "/goto?url=file:///etc/passwd", response, nullptr,
                BOOTSTRAP_PROXY_URL),
            -4);
  EXPECT_EQ(response.curl_code, CURLE_UNSUPPORTED_PROTOCOL);

  // A name the bootstrap DNS does not know: skipped before any connection.
  int before = socks.count("kind", "socks5");
  EXPECT_EQ(get("http://unknown.test:" + port + "/x", response, nullptr, BOOTSTRAP_PROXY_URL), -5);
  EXPECT_EQ(socks.count("kind", "socks5"), before);
  EXPECT_EQ(log_lines::count("Skipping bootstrap HTTP request: bootstrap runtime DNS is unavailable"), 1);
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheTrustedBundle) {
  http_test::test_pki pki = http_test::make_pki_and_trust({"secure.test"});
  ASSERT_TRUE(pki.ok);
  http_test::peer tls = http_test::start_https(pki.server_cert, pki.server_key);
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(http_test::set_hosts({{"secure.test", "127.0.0.1"}, {"wrong.test", "127.0.0.1"}}));
  std::string port = std::to_string(tls.port());
  http_response_t response;
  ASSERT_EQ(get("https://secure.test:" + port + "/file/20", response), 0);
  EXPECT_EQ(response.body.size(), 20u);
  ASSERT_EQ(get("https://127.0.0.1:" + port + "/file/21", response), 0);

  // A name the certificate does not carry.
  EXPECT_EQ(get("https://wrong.test:" + port + "/file/1", response), -4);
  EXPECT_EQ(response.curl_code, CURLE_PEER_FAILED_VERIFICATION);

  // An https transfer is never led to plain http.
  EXPECT_EQ(get("https://secure.test:" + port + "/goto?url=" + base + "/file/1", response), -4);
  EXPECT_EQ(response.curl_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(server.count("path", "/file/1"), 0);
}

TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  // A certificate of a CA this process does not trust.
  http_test::test_pki pki = http_test::make_pki_and_trust();
  ASSERT_TRUE(pki.ok);
  http_test::test_pki other = http_test::make_pki_and_trust();  // now trusted instead
  ASSERT_TRUE(other.ok);
  http_test::peer tls = http_test::start_https(pki.server_cert, pki.server_key);
  ASSERT_TRUE(tls.ok());
  http_response_t response;
  http_error_info_t error;
  EXPECT_EQ(get("https://127.0.0.1:" + std::to_string(tls.port()) + "/file/1", response, &error), -4);
  EXPECT_EQ(response.curl_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(error.set);
}

// curl's error text is logged redacted whole: each row as curl writes it
// into its buffer, and each cut where curl's own cut of a longer message
// falls, at every offset within 16 bytes of its secret.
TEST_F(HttpClientTest, CurlsErrorTextIsLoggedWithoutASecret) {
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    const size_t secret = row.secrets.empty() ? 0 : line.find(row.secrets[0]);
    std::vector<std::string> messages = {line};
    for (int d = -16; d <= 16; ++d) messages.push_back(secret_row_filler(CURL_ERROR_SIZE - 1 - secret - d) + line);
    for (const std::string &message : messages) {
      char buffer[CURL_ERROR_SIZE] = {};
      memcpy(buffer, message.data(), std::min(message.size(), sizeof buffer - 1));
      http_error_info_t error;
      http_error_info_from_curl(&error, nullptr, 7, 0, "https://h.example/x", buffer);
      log_capture_clear();
      http_report_error("curl_easy_perform failed", nullptr, &error);
      const std::vector<std::string> lines = logged_lines();
      ASSERT_EQ(lines.size(), 1u) << row.what;
      EXPECT_EQ(secret_row_fault(lines[0], row), "") << row.what << ": " << lines[0];
      if (message == line) {
        EXPECT_NE(lines[0].find(row.kept), std::string::npos) << row.what << ": " << lines[0];
      }
    }
  }
}

TEST_F(HttpClientTest, RedactionAndErrorRecords) {
  ASSERT_TRUE(http_test::write_settings(
      {{"api_base", "https://primary.example/api"}, {"api_fallback_base", "https://backup.example/mirror"}}));
  EXPECT_EQ(http_url_redact(nullptr), "(null)");
  EXPECT_EQ(http_url_redact("https://user:secret@host.example:8443/sub/token123?key=abc"),
            "https://host.example:8443");
  EXPECT_EQ(http_url_redact("https://backup.example/mirror/v2/sections?mac=00:11"), "https://primary.example");
  EXPECT_EQ(http_url_redact("socks5://u:p@10.0.0.1:1080"), "socks5://10.0.0.1:1080");

  http_error_info_t error;
  http_error_info_from_curl(&error, nullptr, 6, 0, "https://backup.example/mirror/x?mac=1",
                            "Could not resolve host: backup.example");
  EXPECT_TRUE(error.set);
  EXPECT_EQ(error.message, "Could not resolve host: <fallback-api>");
  EXPECT_EQ(error.url, "https://primary.example");
  http_error_info_from_status(&error, nullptr, 503, "http://h.example/p");
  EXPECT_EQ(error.message, "HTTP error 503");
  EXPECT_EQ(error.curl_code, 0);
  http_error_info_set(&error, nullptr, 0, "");
  EXPECT_EQ(error.message, "HTTP request failed");
  EXPECT_EQ(error.url, "<null>");
}

}  // namespace
