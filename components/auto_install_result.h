// The tally of one maintenance pass, the scratch record of one component
// installer, the installers' status codes and the console banners they print
// for a person watching an interactive install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t AUTO_INSTALL_ERROR_MAX = 511;
constexpr size_t AUTO_INSTALL_ENDPOINT_MAX = 127;
// Seconds after which a pass whose sing-box step failed is tried again.
constexpr int32_t AUTO_INSTALL_RETRY_DELAY_SECONDS = 60;

// What one pass did; zero-filled by the pass when it starts.
struct auto_install_result {
  int32_t changed = 0;  // a successful step asked for a configuration reload
  int32_t steps = 0;
  int32_t succeeded = 0;
  int32_t failed = 0;
  int32_t partial = 0;  // at least one step failed and one succeeded
  int32_t sections_total = 0;
  int32_t retry_delay = 0;  // seconds; > 0: try the pass again
  int32_t deferred_retry = 0;  // the package-manager lock stayed busy
  int32_t singbox_unavailable = 0;
  std::string first_error;  // at most AUTO_INSTALL_ERROR_MAX characters
};

// The result of a component installer.
enum auto_install_status_t : int {
  AUTO_INSTALL_SUCCESS = 0,
  AUTO_INSTALL_ERROR = -1,
  AUTO_INSTALL_AWG_FAILED = -2,
  AUTO_INSTALL_ZAPRET2_FAILED = -3,
  AUTO_INSTALL_UNKNOWN = -4,
  AUTO_INSTALL_TESTS_FAILED = -5,
};
const char *auto_install_status_name(int status);

// One installer run; zero-filled by the installer.
struct auto_install_step {
  int32_t packages_ready = 0;
  int32_t working = 0;  // the connectivity test passed
  int32_t package_ready = 0;
  int32_t service_started = 0;
  int32_t autostart_handled = 0;
  int32_t release_installed = 0;
  int32_t release_present = 0;
  std::string endpoint;  // at most AUTO_INSTALL_ENDPOINT_MAX characters
  std::string message;   // the reason of a failure, at most AUTO_INSTALL_ERROR_MAX characters
};
// Sets the step's message unless it already has one (cut to its limit).
void auto_install_step_fail(auto_install_step *step, const std::string &message);

// Tallies one step; returns the partial flag.
int auto_install_result_add(auto_install_result *result, bool success, bool reload, const char *error);
// The same; nothing without a result.
void auto_install_result_add_safe(auto_install_result *result, bool success, bool reload, const char *error);
// The sing-box runtime package could not be provided: flags it, asks for a
// retry after AUTO_INSTALL_RETRY_DELAY_SECONDS and tallies a failure.
void auto_install_result_singbox_failed(auto_install_result *result, const char *error);

// A line of `width` "=" characters on standard output.
void auto_install_rule_line(int width);
// "STEP [n/7]: title" between two rule lines.
void auto_install_step_banner(int step, const char *title);
// The title block of an installer: a rule line, the title, a rule line.
void auto_install_title_banner(const char *title);
// INFO "<name> <word>" (for example "TrustTunnel AUTO-UPDATE").
void auto_install_banner(const char *display_name, const char *word);
// WARN when the component changed, DEBUG otherwise.
void auto_install_log_completion(const char *display_name, const char *verb, const char *channel, bool changed);
