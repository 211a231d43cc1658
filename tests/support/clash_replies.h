// Replies of the Clash API's /connections for tests and benchmarks: entries
// as the engine lists a connection, and entries shaped to make a reader
// slow (nested as deep as a reply may go, in strings of escapes).
#pragma once

#include <cstddef>
#include <string>

namespace clash_replies {

// One connection as the engine lists it.
inline std::string connection_entry(size_t i) {
  const std::string n = std::to_string(i);
  return R"({"id":"5f0c2a9e-)" + n + R"(","metadata":{"network":"tcp","type":"tproxy","sourceIP":"192.168.1.)" +
         std::to_string(2 + i % 250) + R"(","destinationIP":"142.250.74.14","sourcePort":")" +
         std::to_string(40000 + i % 20000) +
         R"(","destinationPort":"443","host":"h)" + n + R"(.example.com","dnsMode":"normal","processPath":""},)"
         R"("upload":1234,"download":56789,"start":"2024-05-01T10:00:00Z","chains":["proxy"],"rule":"final",)"
         R"("rulePayload":""})";
}

// A string of escapes inside sixty arrays.
inline std::string nested_escapes_entry(size_t i) {
  return std::string(60, '[') + R"("\u0041\u0042\u0043\n\t\\)" + std::to_string(i) + "\"" + std::string(60, ']');
}

// A reply of the connections `entry` gives, as many as fit `bytes`.
template <typename Entry>
std::string connections_reply(size_t bytes, Entry entry) {
  const std::string tail = R"(],"memory":7340032})";
  std::string text = R"({"downloadTotal":123456789012,"uploadTotal":987654321,"connections":[)";
  for (size_t i = 0;; ++i) {
    const std::string next = (i ? "," : "") + entry(i);
    if (text.size() + next.size() + tail.size() > bytes) break;
    text += next;
  }
  return text + tail;
}

}  // namespace clash_replies
