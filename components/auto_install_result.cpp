// The auto-install tally, status names and banners (see auto_install_result.h).
#include "components/auto_install_result.h"

#include <cstdio>

#include "core/logger.h"

namespace {

constexpr int kStepTotal = 7;
constexpr int kBannerWidth = 72;

std::string cut(const std::string &text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

}  // namespace

const char *auto_install_status_name(int status) {
  switch (status) {
    case AUTO_INSTALL_SUCCESS:
      return "Success";
    case AUTO_INSTALL_ERROR:
      return "Error";
    case AUTO_INSTALL_AWG_FAILED:
      return "AmneziaWG installation failed";
    case AUTO_INSTALL_ZAPRET2_FAILED:
      return "Zapret2 installation failed";
    case AUTO_INSTALL_TESTS_FAILED:
      return "Tests failed";
    default:
      return "Unknown status";
  }
}

void auto_install_step_fail(auto_install_step *step, const std::string &message) {
  if (step && step->message.empty()) step->message = cut(message, AUTO_INSTALL_ERROR_MAX);
}

int auto_install_result_add(auto_install_result *result, bool success, bool reload, const char *error) {
  ++result->steps;
  if (success) {
    ++result->succeeded;
    if (reload) result->changed = 1;
  } else {
    ++result->failed;
    if (error && *error && result->first_error.empty()) result->first_error = cut(error, AUTO_INSTALL_ERROR_MAX);
  }
  result->partial = result->failed > 0 && result->succeeded > 0 ? 1 : 0;
  return result->partial;
}

void auto_install_result_add_safe(auto_install_result *result, bool success, bool reload, const char *error) {
  if (result) auto_install_result_add(result, success, reload, error);
}

void auto_install_result_singbox_failed(auto_install_result *result, const char *error) {
  if (!result) return;
  result->singbox_unavailable = 1;
  if (result->retry_delay < AUTO_INSTALL_RETRY_DELAY_SECONDS) result->retry_delay = AUTO_INSTALL_RETRY_DELAY_SECONDS;
  auto_install_result_add(result, false, false, error);
}

void auto_install_rule_line(int width) {
  std::string line(static_cast<size_t>(width), '=');
  printf("%s\n", line.c_str());
}

void auto_install_step_banner(int step, const char *title) {
  auto_install_rule_line(kBannerWidth);
  printf("  STEP [%d/%d]: %-50s \n", step, kStepTotal, title ? title : "");
  auto_install_rule_line(kBannerWidth);
  fflush(stdout);
}

void auto_install_title_banner(const char *title) {
  auto_install_rule_line(kBannerWidth);
  printf("%s\n", title);
  auto_install_rule_line(kBannerWidth);
  fflush(stdout);
}

void auto_install_banner(const char *display_name, const char *word) {
  logger_log(LOG_LEVEL_INFO, "kestrelix", "%s %s", display_name, word);
}

void auto_install_log_completion(const char *display_name, const char *verb, const char *channel, bool changed) {
  if (changed)
    logger_log(LOG_LEVEL_WARN, "kestrelix", "%s %s completed successfully via %s", display_name, verb, channel);
  else
    logger_log(LOG_LEVEL_DEBUG, "kestrelix", "%s %s completed without changes via %s", display_name, verb, channel);
}
