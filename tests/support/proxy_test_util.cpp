// Shared helpers of the proxy tests (see tests/proxy/proxy_test_util.h).
#include "tests/proxy/proxy_test_util.h"

#include "log_capture.h"

namespace proxy_test {

std::vector<std::string> captured() { return logged_lines(); }

void LogCapture::SetUp() {
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
}
void LogCapture::TearDown() { log_capture_stop(); }

bool LogCapture::logged(const std::string &needle) { return ::logged(needle); }
std::string LogCapture::all_lines() {
  std::string out;
  for (const std::string &l : captured()) out += l + "\n";
  return out;
}

std::string b64(const std::string &in, bool url, bool pad) {
  static const char *std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char *url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char *a = url ? url_alpha : std_alpha;
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

}  // namespace proxy_test
