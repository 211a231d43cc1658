// Parsing 10,000 mixed proxy links (VLESS with REALITY, VMess, Trojan,
// Shadowsocks, Hysteria2, TUIC) on one thread; reports links per second.
#include "core/base64.h"
#include "proxy/link_parser.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> mixed_links(size_t count) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::vector<std::string> links;
  links.reserve(count);
  for (size_t i = 0; links.size() < count; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.com";
    std::string name = "%F0%9F%87%A9%F0%9F%87%AA%20Node%20" + std::to_string(i);
    switch (i % 6) {
      case 0:
        links.push_back("vless://" + uuid + "@" + host +
                        ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp=chrome"
                        "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&spx=%2F&type=tcp"
                        "&headerType=none#" + name);
        break;
      case 1:
        links.push_back("vmess://" + base64_encode(R"({"v":"2","ps":"Node )" + std::to_string(i) + R"(","add":")" + host +
                                         R"(","port":"443","id":")" + uuid +
                                         R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" + host +
                                         R"(","path":"/ws","tls":"tls","sni":")" + host + R"(","alpn":"h2,http/1.1","fp":"chrome"})"));
        break;
      case 2:
        links.push_back("trojan://s3cr3t-" + std::to_string(i) + "@" + host +
                        ":443?security=tls&sni=" + host + "&type=grpc&serviceName=grpc&alpn=h2#" + name);
        break;
      case 3:
        links.push_back("ss://" + base64_encode("chacha20-ietf-poly1305:pw-" + std::to_string(i)) + "@" + host + ":8388#" + name);
        break;
      case 4:
        links.push_back("hysteria2://pw-" + std::to_string(i) + "@" + host +
                        ":443?sni=" + host + "&obfs=salamander&obfs-password=op&insecure=0#" + name);
        break;
      default:
        links.push_back("tuic://" + uuid + ":pw@" + host +
                        ":443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=" + host + "#" + name);
        break;
    }
  }
  return links;
}

void BM_ProxyParseMixed(benchmark::State &state) {
  const std::vector<std::string> links = mixed_links(10000);
  size_t parsed = 0;
  for (auto _ : state) {
    for (const std::string &link : links) {
      ProxyConfigPtr r = proxy_parse_url(link);
      parsed += r != nullptr;
      benchmark::DoNotOptimize(r);
    }
  }
  if (parsed != links.size() * state.iterations()) state.SkipWithError("a benchmark link failed to parse");
  state.counters["links_per_second"] =
      benchmark::Counter(static_cast<double>(links.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProxyParseMixed)->Unit(benchmark::kMillisecond);

}  // namespace
