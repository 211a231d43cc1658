// Shared helpers of the proxy tests (see tests/proxy/proxy_test_util.h).
#include "tests/proxy/proxy_test_util.h"

#include "core/base64.h"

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

std::string b64(const std::string &in, bool url, bool pad) { return base64_encode(in, url, pad); }

}  // namespace proxy_test
