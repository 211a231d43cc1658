// Transport selection rules and the process transport state, without network.
#include "core/http_transport.h"

#include <gtest/gtest.h>

#include "apply/bootstrap_runtime.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"

namespace {

// A resolver that pins every name to 127.0.0.9 and counts its calls.
struct fake_resolver {
  int calls = 0;
  bool answer = true;
  auto fn() {
    return [this](const char *url, const char *) {
      calls++;
      std::string host;
      int port = 0;
      if (!answer || http_url_host_port(url, host, HTTP_URL_HOST_MAX, &port) != 0) return http_resolve_list();
      std::string entry = "+" + host + ":" + std::to_string(port) + ":127.0.0.9";
      return http_resolve_list(curl_slist_append(nullptr, entry.c_str()));
    };
  }
};

TEST(HttpTransportSelect, RulesTable) {
  struct row {
    const char *url;
    const char *proxy;
    bool dns_broken;
    bool resolver_answers;
    int status;
    int kind;
    bool pinned;
  } rows[] = {
      {"https://example.org/x", nullptr, false, true, 0, HTTP_TRANSPORT_KIND_DIRECT, false},
      {"https://example.org/x", nullptr, true, true, -5, 0, false},
      {"https://192.0.2.1/x", nullptr, true, true, 0, HTTP_TRANSPORT_KIND_LITERAL_DIRECT, false},
      {"https://[2001:db8::1]:8443/x", nullptr, true, true, 0, HTTP_TRANSPORT_KIND_LITERAL_DIRECT, false},
      {"http://localhost:81/x", nullptr, true, true, 0, HTTP_TRANSPORT_KIND_LITERAL_DIRECT, false},
      {"http://LOCALHOST./x", nullptr, true, true, 0, HTTP_TRANSPORT_KIND_LITERAL_DIRECT, false},
      {"https://example.org/x", "http://127.0.0.1:18080", true, true, 0, HTTP_TRANSPORT_KIND_PROXY, false},
      {"https://example.org/x", "http://u:p@[::1]:18080/", true, true, 0, HTTP_TRANSPORT_KIND_PROXY, false},
      {"https://example.org/x", "http://proxy.example:18080", true, true, -5, 0, false},
      {"https://example.org/x", "http://proxy.example:18080", false, true, 0, HTTP_TRANSPORT_KIND_PROXY, false},
      {"https://example.org/x", "http://127.0.0.1:0", true, true, -5, 0, false},
      {"https://example.org/x", "127.0.0.1:8080", true, true, -5, 0, false},
      {"https://example.org/x", "socks5://127.0.0.2:19999", false, true, 0, HTTP_TRANSPORT_KIND_PROXY, true},
      // The bootstrap proxy needs its own DNS whatever the system flag says.
      {"https://example.org/x", "socks5://127.0.0.2:19999", false, false, -5, 0, false},
      {"https://example.org/x", "socks5://127.0.0.2:19999", true, true, 0, HTTP_TRANSPORT_KIND_PROXY, true},
      {"https://192.0.2.1/x", "socks5://127.0.0.2:19999", false, false, 0, HTTP_TRANSPORT_KIND_PROXY, false},
      // Another text for the same proxy is an explicit proxy: it resolves.
      {"https://example.org/x", "socks5h://127.0.0.2:19999", false, false, 0, HTTP_TRANSPORT_KIND_PROXY, false},
  };
  for (const row &r : rows) {
    fake_resolver resolver;
    resolver.answer = r.resolver_answers;
    http_transport_t t;
    int rc = http_transport_select_ex(r.url, r.proxy, &t, resolver.fn(), r.dns_broken, "job");
    SCOPED_TRACE(std::string(r.url) + " via " + (r.proxy ? r.proxy : "-"));
    EXPECT_EQ(rc, r.status);
    if (rc != 0) {
      EXPECT_FALSE(t.has_proxy);
      continue;
    }
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.bootstrap_resolved, r.pinned);
    EXPECT_EQ(bool(t.resolve_pins), r.pinned);
    EXPECT_EQ(t.label, "job");
  }
  http_transport_t t;
  EXPECT_EQ(http_transport_select_ex(nullptr, nullptr, &t, nullptr, false, nullptr), -3);
}

TEST(HttpTransportSelect, InheritedSelectionForRedirects) {
  fake_resolver resolver;
  http_transport_t base;
  ASSERT_EQ(http_transport_select_ex("http://a.example/", BOOTSTRAP_PROXY_URL, &base, resolver.fn(), false, "l"), 0);
  ASSERT_TRUE(base.bootstrap_resolved);

  http_transport_t next;
  ASSERT_EQ(http_transport_select_inherited(base, "http://b.example/", &next, resolver.fn(), false), 0);
  EXPECT_TRUE(next.bootstrap_resolved);
  EXPECT_EQ(next.proxy, BOOTSTRAP_PROXY_URL);
  EXPECT_EQ(std::string(next.resolve_pins->data), "+b.example:80:127.0.0.9");
  // A literal address needs no pin.
  http_transport_t literal;
  ASSERT_EQ(http_transport_select_inherited(base, "https://192.0.2.7/", &literal, resolver.fn(), false), 0);
  EXPECT_FALSE(literal.bootstrap_resolved);
  EXPECT_TRUE(literal.has_proxy);
  // No bootstrap DNS for the new name: skipped.
  resolver.answer = false;
  http_transport_t failed;
  EXPECT_EQ(http_transport_select_inherited(base, "http://c.example/", &failed, resolver.fn(), false), -5);
}

TEST(HttpTransportSelect, OutsideDaemonModeTheBootstrapProxyCannotResolve) {
  http_transport_t t;
  EXPECT_EQ(http_transport_select("https://example.org/", BOOTSTRAP_PROXY_URL, &t, nullptr), -5);
  EXPECT_FALSE(http_bootstrap_resolve("https://example.org/", nullptr));
}

TEST(HttpTransportUrl, HostPortAndLiterals) {
  std::string host;
  int port = 0;
  EXPECT_EQ(http_url_host_port("https://Example.org/x", host, 256, &port), 0);
  EXPECT_EQ(port, 443);
  EXPECT_EQ(http_url_host_port("HTTP://h.example:8080", host, 256, &port), 0);
  EXPECT_EQ(host, "h.example");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(http_url_host_port("ftp://h.example/", host, 256, &port), -1);
  EXPECT_EQ(http_url_host_port("http://h.example:99999/", host, 256, &port), -1);
  EXPECT_EQ(http_url_host_port("http://h.example/", host, 5, &port), -1);
  EXPECT_EQ(http_url_host_port("not a url", host, 256, &port), -1);

  EXPECT_TRUE(is_ip_literal("192.0.2.1"));
  EXPECT_TRUE(is_ip_literal("[::1]"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("[example]"));
  EXPECT_FALSE(host_is_literal_or_localhost(""));
  EXPECT_FALSE(host_is_literal_or_localhost("localhost.example"));
  EXPECT_FALSE(http_url_needs_dns("http://[::1]:8080/"));
  EXPECT_TRUE(http_url_needs_dns("garbage"));
}

TEST(HttpTransportState, IdsLabelsAndSnapshot) {
  const char *ids[] = {"unknown", "checking", "direct_primary", "direct_fallback",
                       "bootstrap_primary", "bootstrap_fallback", "unavailable"};
  for (int i = 0; i < 7; ++i) {
    int state = -1;
    EXPECT_TRUE(http_transport_state_from_id(ids[i], &state));
    EXPECT_EQ(state, i);
  }
  int state = 0;
  EXPECT_FALSE(http_transport_state_from_id("bootstrap", &state));
  EXPECT_FALSE(http_transport_state_from_id(nullptr, &state));
  EXPECT_STREQ(http_transport_state_label(5), "bootstrap (fallback API)");
  EXPECT_STREQ(http_transport_state_label(9), "unknown");

  http_transport_info_t info;
  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_FALLBACK, nullptr);
  http_transport_get_info(&info);
  EXPECT_FALSE(info.usable);  // no bootstrap runtime

  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_FALLBACK, "socks5://127.0.0.2:19999");
  http_transport_get_info(&info);
  EXPECT_TRUE(info.usable);
  EXPECT_EQ(info.detail, "socks5://127.0.0.2:19999");

  bootstrap_runtime runtime;
  runtime.active = true;
  runtime.carrier.attached = true;
  runtime.carrier.proxy_url = "socks5://127.0.0.2:20001";
  bootstrap_runtime_set_active(runtime);
  http_transport_get_info(&info);
  EXPECT_EQ(info.detail, "socks5://127.0.0.2:19999");  // the runtime's route is not installed
  bootstrap_runtime_install_route();
  http_transport_get_info(&info);
  EXPECT_EQ(info.detail, "socks5://127.0.0.2:20001");
  bootstrap_route_install(nullptr);
  bootstrap_runtime_discard_all();

  http_transport_set_state_detail(HTTP_TRANSPORT_DIRECT_PRIMARY, "leftover");
  http_transport_get_info(&info);
  EXPECT_TRUE(info.usable);
  EXPECT_EQ(info.detail, "");
  http_transport_set_state_detail(HTTP_TRANSPORT_UNAVAILABLE, "why");
  http_transport_get_info(&info);
  EXPECT_FALSE(info.usable);
  EXPECT_EQ(info.detail, "why");
  http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);

  direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
  EXPECT_EQ(direct_internet_get_state(), 2);
  direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
}

}  // namespace
