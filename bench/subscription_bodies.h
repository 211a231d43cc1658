// Subscription bodies as providers publish them, for the benchmarks that
// parse them.
#pragma once

#include <cstddef>
#include <string>

// A Clash YAML document of at least `bytes` bytes: proxies in the three
// styles providers write (a block mapping with nested options, flow
// mappings), `count` set to how many it holds.
inline std::string clash_document(size_t bytes, size_t *count) {
  std::string doc = "port: 7890\nmode: rule\nproxies:\n";
  *count = 0;
  while (doc.size() < bytes) {
    std::string n = std::to_string(*count);
    switch (*count % 3) {
      case 0:
        doc += "  - name: \"vless " + n + "\"\n    type: vless\n    server: v" + n +
               ".example.com\n    port: 443\n    uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n    network: ws\n"
               "    tls: true\n    servername: cdn.example.com\n    ws-opts:\n      path: /ray\n      headers:\n"
               "        Host: cdn.example.com\n";
        break;
      case 1:
        doc += "  - {name: \"trojan " + n + "\", type: trojan, server: t" + n +
               ".example.com, port: 443, password: secret, sni: t.example.com}\n";
        break;
      default:
        doc += "  - {name: \"ss " + n + "\", type: ss, server: s" + n +
               ".example.com, port: 8388, cipher: aes-256-gcm, password: pw}\n";
    }
    ++*count;
  }
  doc += "proxy-groups:\n  - {name: all, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,all\n";
  return doc;
}
