// Shared helpers of the proxy tests (see tests/proxy/proxy_test_util.h).
#include "tests/proxy/proxy_test_util.h"

namespace proxy_test {

std::vector<std::string> &captured() {
  static std::vector<std::string> lines;
  return lines;
}

void capture(int, const char *text) { captured().push_back(text ? text : ""); }

void LogCapture::SetUp() {
  captured().clear();
  logger_init();
  logger_set_syslog_writer(capture);
  logger_set_sinks(LOGGER_SINK_SYSLOG);
  logger_set_level(LOG_LEVEL_DEBUG);
}
void LogCapture::TearDown() { logger_set_syslog_writer(nullptr); }

bool LogCapture::logged(const std::string &needle) {
  for (const std::string &l : captured())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}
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
