// What an engine may write into the FATAL line it ends with, and what of it
// a log line may show: one row per secret form, for every test that starts
// the sing-box stand-in with KX_SINGBOX_RUN_FATAL and reads the line back
// from the log. The stand-in colours its level word, as the engine does.
#pragma once

#include <string>
#include <vector>

struct engine_fatal_row {
  std::string what;
  std::string message;               // after "start service: "
  std::string shown;                 // what the log line shows of it
  std::vector<std::string> secrets;  // never in any line logged
};

inline const std::vector<engine_fatal_row> &engine_fatal_rows() {
  static const std::vector<engine_fatal_row> rows = {
      {"all at once",
       "outbound[0] b831381d-6324-4d53-ad4f-8cda48b30811 password=hunter2 {\"password\":\"swordfish\"} dial "
       "https://alice:opensesame@sub.example.com/api?token=t0k3n",
       "outbound[0] [redacted] password=[redacted] {\"password\":\"[redacted]\"} dial https://sub.example.com",
       {"b831381d", "hunter2", "swordfish", "alice", "opensesame", "t0k3n"}},
      {"a UUID", "uuid b831381d-6324-4d53-ad4f-8cda48b30811 refused", "uuid [redacted] refused", {"b831381d"}},
      {"key=value", "password=hunter2 rejected", "password=[redacted] rejected", {"hunter2"}},
      {"JSON", "decode {\"password\":\"swordfish\", \"uuid\": \"not-a-uuid\"}",
       "decode {\"password\":\"[redacted]\", \"uuid\": \"[redacted]\"}", {"swordfish", "not-a-uuid"}},
      {"key: value", "psk: pr3shared, auth_str: h0st", "psk: [redacted], auth_str: [redacted]", {"pr3shared", "h0st"}},
      {"names in other spellings", "PrivateKey = cHJpdmF0ZQ== obfs-password=0bfs0bfs preSharedKey='s p a c e'",
       "PrivateKey = [redacted] obfs-password=[redacted] preSharedKey='[redacted]'",
       {"cHJpdmF0ZQ", "0bfs0bfs", "s p a c e"}},
      {"a URL with user, password and token", "dial https://alice:opensesame@sub.example.com:8443/api?token=t0k3n",
       "dial https://sub.example.com:8443", {"alice", "opensesame", "t0k3n", "api"}},
      {"a query without its URL", "GET /api?token=t0k3n&flag=1", "GET /api?token=[redacted]&flag=1", {"t0k3n"}},
      {"colour and control bytes", "\x1b[33mwarned\x1b[0m\tthen\x01\x7f stopped", "warned then stopped", {"\x1b", "\x01"}},
      {"words that are no secrets", "bypass=1 passive: on tokens=5 id: 42", "bypass=1 passive: on tokens=5 id: 42", {}},
  };
  return rows;
}
