// The app-link bridge program: started in its own process group, fed the
// request text, its output collected within a deadline, its failure
// classified into the subscription result codes.
#include "proxy/subscription_bridge.h"

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/child_exchange.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/redact.h"
#include "proxy/subscription_request.h"

namespace {

constexpr const char *kModule = "subscription";
constexpr const char *kProgram = "marrowby-bridge";
constexpr size_t kOutputMax = 16777216;  // including the terminating NUL
constexpr int kBridgeTimeoutSlackMs = 2000;
// The error text a caller is given, in characters.
constexpr size_t kErrorMax = 255;
// How much of the program's standard error is looked at: it may have
// written megabytes there.
constexpr size_t kErrorReadMax = 4096;

bool contains_any(const std::string &text, std::initializer_list<const char *> words) {
  for (const char *word : words)
    if (strcasestr(text.c_str(), word)) return true;
  return false;
}

// Refusals by the provider first, then what a retry may cure. Network
// phrases come before the refusal words: a time-out message that mentions
// the "hwid" header is a time-out, not a refusal.
int classify(const std::string &text) {
  if (text.empty()) return 610;
  if (subscription_error_is_network(text.c_str())) return 713;
  if (contains_any(text, {"access denied", "denied by provider", "forbidden", "unauthorized", "hwid", "max devices",
                          "device limit reached", "x-hwid is not supported", "subscription expired", "plan expired"}))
    return 711;
  if (contains_any(text, {"temporarily unavailable", "try again later", "too many requests", "429"})) return 713;
  return 610;
}

bool program_path(std::string *out) {
  if (find_executable_in_path(kProgram, *out, 4096) == 1) return true;
  std::string fixed = env_path("/usr/bin/marrowby-bridge");
  if (access(fixed.c_str(), X_OK) == 0) {
    *out = fixed;
    return true;
  }
  return false;
}

}  // namespace

int subscription_error_is_network(const char *text) {
  if (!text) return 0;
  static const char *const kWords[] = {"timed out",          "timeout",           "deadline exceeded",
                                       "i/o timeout",        "connection refused", "connection reset",
                                       "network is unreachable", "no route to host", "name does not resolve",
                                       "no such host",       "lookup ",           "unexpected eof",
                                       "tls handshake timeout"};
  for (const char *word : kWords)
    if (strcasestr(text, word)) return 1;
  return 0;
}

namespace {

std::vector<std::string> bridge_argv(const std::string &program, int timeout_ms, const char *proxy_url) {
  std::vector<std::string> argv = {program, "--format", "links", "--timeout", std::to_string(timeout_ms) + "ms"};
  if (proxy_url && *proxy_url) {
    argv.push_back("--proxy");
    argv.push_back(proxy_url);
  }
  return argv;
}

// Why a run ended before the bridge answered, in the words of this log.
std::string exchange_failure(const child_exchange_result &r, int timeout_ms) {
  std::string why = strerror(r.error_number);
  switch (r.error) {
    case child_exchange_error::none:
      break;
    case child_exchange_error::pipes:
    case child_exchange_error::channel:
      return "Failed to create happ bridge pipes: " + why;
    case child_exchange_error::spawn:
      return "Failed to fork happ bridge: " + why;
    case child_exchange_error::broken_pipe:
      return "marrowby-bridge closed stdin unexpectedly";
    case child_exchange_error::send:
      return "Failed to send request to happ bridge";
    case child_exchange_error::read_out:
      if (r.error_number == ENOMEM) return "Failed to allocate memory for happ bridge stdout";
      return "Failed to read happ bridge stdout";
    case child_exchange_error::out_too_large:
      return "Failed to read happ bridge stdout";
    case child_exchange_error::read_err:
    case child_exchange_error::err_too_large:
      return "Failed to read happ bridge stderr";
    case child_exchange_error::poll:
      return "poll() failed for happ bridge: " + why;
    case child_exchange_error::wait:
      return "Failed to wait for happ bridge: " + why;
  }
  if (r.timed_out) return "marrowby-bridge timed out after " + std::to_string(timeout_ms) + " ms";
  return {};
}

// One run of the bridge: its outputs, or the error that kept it from answering.
child_exchange_result bridge_run(const std::string &request_text, int timeout_ms, const char *proxy_url,
                                 std::string *error) {
  std::string program;
  if (!program_path(&program)) {
    *error = "marrowby-bridge is not installed";
    return {};
  }
  child_exchange_request request;
  request.argv = bridge_argv(program, timeout_ms, proxy_url);
  request.input = request_text;
  request.output_max = kOutputMax - 1;
  // The bridge keeps its own time-out; ours leaves it room to report it.
  request.timeout_ms = timeout_ms + kBridgeTimeoutSlackMs;
  child_exchange_result result = child_exchange_run(request);
  *error = exchange_failure(result, timeout_ms);
  return result;
}

}  // namespace

int subscription_bridge_fetch(const std::string &request_text, int timeout_ms, const char *proxy_url,
                              const char *log_label, const char *masked_url, std::string *out_body,
                              std::string *error, bool *network_failure) {
  const char *label = subscription_label(log_label);
  const char *sep = subscription_label_sep(log_label);
  const char *masked = masked_url ? masked_url : "";
  out_body->clear();
  error->clear();
  *network_failure = false;
  bool has_proxy = proxy_url && *proxy_url;
  if (system_dns_is_broken() && !has_proxy)
    logger_log(LOG_LEVEL_WARN, kModule,
               "%s%ssystem DNS appears broken; happ bridge fetch for %s has no proxy override and cannot use curl "
               "bootstrap-resolve fallback",
               label, sep, masked);
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s%ssubscription fetch transport for %s: happ bridge%s%s", label, sep, masked,
             has_proxy ? " via proxy " : "", has_proxy ? kx_redact_url(proxy_url).c_str() : "");
  if (timeout_ms < 1) timeout_ms = 30000;

  child_exchange_result run = bridge_run(request_text, timeout_ms, proxy_url, error);
  std::string &err = run.err;
  if (error->empty() && run.exited) {
    int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 128;
    if (code == 0) {
      *out_body = std::move(run.out);
      logger_log(LOG_LEVEL_INFO, kModule, "%s%ssubscription fetch succeeded for %s: %zu bytes (happ bridge)", label,
                 sep, masked, out_body->size());
      return 0;
    }
    if (err.empty()) *error = "marrowby-bridge failed";
  }
  // The program's standard error (it may repeat the app link or a provider
  // URL) is redacted and cut to what the caller is shown before it is kept,
  // and classified as shown.
  const std::string_view text = error->empty() ? std::string_view(err) : std::string_view(*error);
  *error = kx_redact_text(text.substr(0, kErrorReadMax));
  if (error->size() > kErrorMax) error->resize(kErrorMax);
  // The router's memory, not the provider nor the network.
  const bool no_memory = run.error_number == ENOMEM && (run.error == child_exchange_error::read_out ||
                                                         run.error == child_exchange_error::read_err);
  int code = no_memory ? 4 : classify(*error);
  *network_failure = subscription_error_is_network(error->c_str()) != 0;
  if (error->empty()) *error = "Failed to fetch subscription via happ bridge";
  return code;
}
