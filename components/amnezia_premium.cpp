// Amnezia Premium interfaces (see amnezia_premium.h). The source is a
// credential: it goes to the importer on its standard input, into a 0600
// state file in a 0700 directory, and never into a log line or a message.
#include "components/amnezia_premium.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "components/amnezia_vpn_link.h"
#include "components/wg_import.h"
#include "core/child_exchange.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "amnezia_premium";
constexpr int kJsonCompact = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
constexpr const char *kStateDir = "/etc/kestrelix/amnezia-premium";
constexpr const char *kImporter = "/usr/bin/amnezia-premium-importer";
constexpr int kStateSchema = 1;

constexpr size_t kIfaceNameMax = 15;
constexpr size_t kCountryCodeMin = 2;
constexpr size_t kCountryCodeMax = 16;
constexpr size_t kCountryNameMax = 256;
constexpr size_t kCountriesTextMax = 65536;
constexpr size_t kCountriesMax = 128;
constexpr size_t kProtocolsMax = 32;
constexpr size_t kProtocolNameMax = 32;
constexpr size_t kSourceMax = 131072;
constexpr size_t kConfigMax = 131072;
constexpr size_t kRequestMax = 132096;
constexpr size_t kResponseMax = 802816;
constexpr size_t kStatePathMax = 4095;
constexpr size_t kTimeTextMin = 20;
constexpr size_t kTimeTextMax = 30;
constexpr size_t kFractionDigitsMax = 9;
constexpr size_t kStateNameMin = 6;  // "a.json"
constexpr size_t kStateNameMax = 20;  // 15 + ".json"
constexpr int kImporterTimeoutMs = 60000;
constexpr int kImporterStopGraceMs = 200;

// Exit statuses of the importer.
constexpr int IMPORTER_NOT_HANDLED = 10;
struct importer_exit {
  int status;
  const char *message;
  bool retry;
};
constexpr importer_exit kImporterExits[] = {
    importer_exit{12, "Invalid Amnezia Premium link", false},
    importer_exit{13, "Amnezia Premium importer key is missing or invalid", false},
    importer_exit{14, "Failed to connect to the Amnezia Premium service", true},
    importer_exit{15, "Amnezia Premium service rejected the request", true},
    importer_exit{16, "Amnezia Premium service returned an invalid response", true},
    importer_exit{17, "Amnezia Premium service returned an invalid AmneziaWG configuration", false},
    importer_exit{18, "Failed to receive the Amnezia Premium importer result", false},
    importer_exit{64, "Invalid amnezia-premium-importer invocation", false},
    importer_exit{70, "Internal amnezia-premium-importer error", false},
    importer_exit{126, "Failed to configure amnezia-premium-importer process", false},
    importer_exit{127, "Failed to start amnezia-premium-importer", false},
};

// The proxy variables of the daemon's environment never reach the importer:
// it gets only the proxy it is given.
constexpr const char *kProxyVariables[] = {
    "http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="};

// Results of one importer run.
constexpr int PREMIUM_RESOLVED = 0;
constexpr int PREMIUM_NOT_HANDLED = 1;
constexpr int PREMIUM_FAILED = -1;
constexpr int PREMIUM_RUN_CANCELLED = -2;
constexpr int PREMIUM_NOT_INSTALLED = -3;
constexpr int PREMIUM_CANCELLED = -4;

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

int fail(std::string *error, const char *message) {
  if (error) *error = message;
  return PREMIUM_FAILED;
}

std::string state_dir() { return env_path(kStateDir); }

std::string state_path(const std::string &iface) { return state_dir() + "/" + iface + ".json"; }

bool plain_string(json_object *value, size_t max) {
  if (!json_object_is_type(value, json_type_string)) return false;
  size_t len = static_cast<size_t>(json_object_get_string_len(value));
  return len <= max && memchr(json_object_get_string(value), '\0', len) == nullptr;
}

bool protocols_valid(json_object *protocols) {
  if (!json_object_is_type(protocols, json_type_array) || json_object_array_length(protocols) > kProtocolsMax)
    return false;
  for (size_t i = 0, n = json_object_array_length(protocols); i < n; ++i)
    if (!plain_string(json_object_array_get_idx(protocols, i), kProtocolNameMax)) return false;
  return true;
}

bool country_entry_valid(json_object *entry) {
  if (!json_object_is_type(entry, json_type_object)) return false;
  json_object *code = json_member(entry, "server_country_code"), *name = json_member(entry, "server_country_name");
  if (!code || !plain_string(code, kCountryCodeMax) ||
      !amnezia_premium_country_code_valid(json_object_get_string(code)))
    return false;
  if (!name || !plain_string(name, kCountryNameMax)) return false;
  json_object *protocols = json_member(entry, "available_protocols");
  return !protocols || protocols_valid(protocols);
}

// The country list of an answer or a state, as its compact text; false when
// it breaks the rules.
bool countries_text(json_object *countries, std::string *text) {
  if (!json_object_is_type(countries, json_type_array) || json_object_array_length(countries) > kCountriesMax)
    return false;
  for (size_t i = 0, n = json_object_array_length(countries); i < n; ++i)
    if (!country_entry_valid(json_object_array_get_idx(countries, i))) return false;
  *text = json_to_text(countries, kJsonCompact, kCountriesTextMax);
  return !text->empty();
}

// The country data of a state or an answer; -1 (and a cleared record) when
// any of it breaks the rules.
int meta_from_json(json_object *object, amnezia_premium_meta *meta) {
  *meta = amnezia_premium_meta{};
  amnezia_premium_meta read;
  if (json_object *code = json_member(object, "server_country_code")) {
    if (!plain_string(code, kCountryCodeMax)) return -1;
    std::string text = json_object_get_string(code);
    if (!text.empty() && !amnezia_premium_country_code_valid(text)) return -1;
    if (!text.empty()) read.server_country_code = text;
  }
  if (json_object *name = json_member(object, "server_country_name")) {
    if (!plain_string(name, kCountryNameMax)) return -1;
    std::string text = json_object_get_string(name);
    if (!text.empty()) read.server_country_name = text;
  }
  if (json_object *countries = json_member(object, "available_countries")) {
    std::string text;
    if (!countries_text(countries, &text)) return -1;
    read.available_countries = text;
  }
  *meta = std::move(read);
  return 0;
}

// "%Y-%m-%dT%H:%M:%SZ" with an optional fraction, as seconds after 1970; the
// text must read back unchanged (no 30 February, no 13th month).
bool time_parse(const std::string &text, int64_t *seconds, std::string *normalised) {
  if (text.size() < kTimeTextMin || text.size() > kTimeTextMax || text.back() != 'Z') return false;
  std::string whole = text.substr(0, text.size() - 1);
  size_t dot = whole.find('.');
  if (dot != std::string::npos) {
    std::string digits = whole.substr(dot + 1);
    if (digits.empty() || digits.size() > kFractionDigitsMax) return false;
    for (char c : digits)
      if (!ascii_digit(c)) return false;
    whole.resize(dot);
  }
  whole += 'Z';
  tm parts{};
  const char *end = strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (!end || *end) return false;
  time_t value = timegm(&parts);
  if (value <= 0) return false;
  tm back{};
  char again[32];
  if (!gmtime_r(&value, &back) || strftime(again, sizeof again, "%Y-%m-%dT%H:%M:%SZ", &back) == 0 || whole != again)
    return false;
  if (seconds) *seconds = value;
  if (normalised) *normalised = again;
  return true;
}

json_ptr state_load(const std::string &iface) {
  if (!amnezia_premium_iface_name_valid(iface)) return nullptr;
  std::optional<std::string> text = file_read_all(state_path(iface).c_str());
  if (!text) return nullptr;
  json_ptr state = json_parse_object_strict(*text);
  if (!state) return nullptr;
  json_object *schema = json_member(state.get(), "schema"), *source = json_member(state.get(), "source");
  if (!json_object_is_type(schema, json_type_int) || json_object_get_int64(schema) != kStateSchema) return nullptr;
  if (!json_object_is_type(source, json_type_string) || json_object_get_string_len(source) == 0) return nullptr;
  return state;
}

int state_save(const std::string &iface, const std::string &source, const std::string &expires_at,
               const amnezia_premium_meta &meta) {
  if (!amnezia_premium_iface_name_valid(iface) || source.empty() || source.size() > kSourceMax) return -1;
  std::string dir = state_dir();
  if ((mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) || chmod(dir.c_str(), 0700) != 0) return -1;
  json_ptr state(json_object_new_object());
  if (!json_put(state.get(), "schema", json_object_new_int(kStateSchema)) ||
      !json_put(state.get(), "source", json_new_string(source)))
    return -1;
  if (time_parse(expires_at, nullptr, nullptr) && !json_put(state.get(), "expires_at", json_new_string(expires_at)))
    return -1;
  const std::string &code = meta.server_country_code.value_or(""), &name = meta.server_country_name.value_or("");
  if (!code.empty() && amnezia_premium_country_code_valid(code) &&
      !json_put(state.get(), "server_country_code", json_new_string(code)))
    return -1;
  if (!name.empty() && name.size() <= kCountryNameMax &&
      !json_put(state.get(), "server_country_name", json_new_string(name)))
    return -1;
  if (meta.available_countries && meta.available_countries->size() <= kCountriesTextMax) {
    json_ptr countries = json_parse_strict(*meta.available_countries);
    if (!countries || !json_object_is_type(countries.get(), json_type_array) ||
        !json_put(state.get(), "available_countries", countries.release()))
      return -1;
  }
  // A state whose text was refused is not written: the one before stays.
  const std::string text = json_to_text(state.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (text.empty()) return -1;
  return file_write_atomic(state_path(iface).c_str(), text, 0600) == 0 ? 0 : -1;
}

// The importer's own error text, unless it would show the source.
std::string importer_error(json_object *answer, const std::string &source) {
  json_object *error = answer ? json_member(answer, "error") : nullptr;
  if (!error || !json_object_is_type(error, json_type_string)) return "amnezia-premium-importer failed";
  std::string text = json_object_get_string(error);
  if (text.empty() || text.find("vpn://") != std::string::npos || text.find(source) != std::string::npos)
    return "amnezia-premium-importer failed";
  return text;
}

std::vector<std::string> importer_environment(const char *proxy_url) {
  std::vector<std::string> env;
  for (char **var = environ; var && *var; ++var) {
    bool proxy = false;
    for (const char *prefix : kProxyVariables) proxy = proxy || strncmp(*var, prefix, strlen(prefix)) == 0;
    if (!proxy) env.emplace_back(*var);
  }
  if (proxy_url && *proxy_url) env.push_back(std::string("http_proxy=") + proxy_url);
  return env;
}

// The request on the importer's standard input: the source, or with a
// country the two as a JSON object. Empty when it breaks the rules.
std::string importer_request(const std::string &source, const char *country_code) {
  if (!country_code) return source;
  if (!amnezia_premium_country_code_valid(country_code)) return {};
  json_ptr request(json_object_new_object());
  if (!json_put(request.get(), "source", json_new_string(source)) ||
      !json_put(request.get(), "server_country_code", json_object_new_string(country_code)))
    return {};
  return json_to_text(request.get(), kJsonCompact, kRequestMax);
}

const char *exchange_failure(const child_exchange_result &r) {
  switch (r.error) {
    case child_exchange_error::none:
      return nullptr;
    case child_exchange_error::pipes:
      return "Failed to create amnezia-premium-importer channel";
    case child_exchange_error::spawn:
      return "Failed to start amnezia-premium-importer";
    case child_exchange_error::channel:
      return "Failed to configure amnezia-premium-importer channel";
    case child_exchange_error::send:
    case child_exchange_error::broken_pipe:
      return "Failed to send source to amnezia-premium-importer";
    case child_exchange_error::out_too_large:
    case child_exchange_error::err_too_large:
      return "amnezia-premium-importer response is too large";
    case child_exchange_error::read_out:
    case child_exchange_error::read_err:
      return "Failed to read amnezia-premium-importer response";
    case child_exchange_error::wait:
      return "Failed to wait for amnezia-premium-importer";
    case child_exchange_error::poll:
      return "Failed to communicate with amnezia-premium-importer";
  }
  return nullptr;
}

struct premium_answer {
  std::string *config, *expires_at;
  amnezia_premium_meta *meta;
  std::string *error;
  bool *retry;
};

int read_success(json_object *answer, const premium_answer &out) {
  json_object *config = answer ? json_member(answer, "config") : nullptr;
  if (!config || !plain_string(config, kConfigMax) || json_object_get_string_len(config) == 0)
    return fail(out.error, "amnezia-premium-importer returned an invalid config");
  amnezia_premium_meta meta;
  if (meta_from_json(answer, &meta) != 0)
    return fail(out.error, "amnezia-premium-importer returned invalid country metadata");
  json_object *expires = json_member(answer, "expires_at");
  std::string normalised;
  if (expires && json_object_is_type(expires, json_type_string) &&
      time_parse(json_object_get_string(expires), nullptr, &normalised) && out.expires_at)
    *out.expires_at = normalised;
  if (out.config) out.config->assign(json_object_get_string(config), size_t(json_object_get_string_len(config)));
  if (out.meta) *out.meta = std::move(meta);
  return PREMIUM_RESOLVED;
}

// What the importer's exit status and answer say.
int read_outcome(const child_exchange_result &run, const std::string &source, const premium_answer &out) {
  if (!WIFEXITED(run.status)) return PREMIUM_FAILED;  // died of a signal: nothing of its own to say
  int status = WEXITSTATUS(run.status);
  json_ptr answer;
  if (run.out.find('\0') == std::string::npos) {
    answer = json_parse_exact(run.out.data(), run.out.size());
    if (answer && !json_object_is_type(answer.get(), json_type_object)) answer.reset();
  }
  const char *state = answer ? json_get_string(answer.get(), "status") : nullptr;
  if (status == IMPORTER_NOT_HANDLED || (state && strcmp(state, "not_handled") == 0)) return PREMIUM_NOT_HANDLED;
  if (status == 0) {
    json_object *state_value = answer ? json_member(answer.get(), "status") : nullptr;
    if (state_value && !(state && strcmp(state, "success") == 0)) {
      if (out.error) *out.error = importer_error(answer.get(), source);
      return PREMIUM_FAILED;
    }
    return read_success(answer.get(), out);
  }
  for (const importer_exit &e : kImporterExits) {
    if (e.status != status) continue;
    if (out.retry) *out.retry = e.retry;
    return fail(out.error, e.message);
  }
  if (out.error) *out.error = importer_error(answer.get(), source);
  return PREMIUM_FAILED;
}

}  // namespace

bool amnezia_premium_iface_name_valid(const std::string &name) {
  if (name.empty() || name.size() > kIfaceNameMax || !ascii_alpha(name[0])) return false;
  for (char c : name)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') return false;
  return is_safe_name(name) && state_path(name).size() <= kStatePathMax;
}

bool amnezia_premium_country_code_valid(const std::string &code) {
  if (code.size() < kCountryCodeMin || code.size() > kCountryCodeMax) return false;
  for (char c : code)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_') return false;
  return true;
}

json_ptr amnezia_premium_state_load(const std::string &iface) { return state_load(iface); }

int amnezia_premium_state_save(const std::string &iface, const std::string &source, const std::string &expires_at,
                               const amnezia_premium_meta &meta) {
  return state_save(iface, source, expires_at, meta);
}

int amnezia_premium_state_exists(const std::string &iface) {
  return amnezia_premium_iface_name_valid(iface) && access(state_path(iface).c_str(), R_OK) == 0 ? 1 : 0;
}

int amnezia_premium_state_list(std::string *out, size_t max_size) {
  out->clear();
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(state_dir().c_str()), closedir);
  if (!dir) return errno == ENOENT ? 0 : -1;
  std::string names;
  while (dirent *entry = readdir(dir.get())) {
    std::string file = entry->d_name;
    constexpr std::string_view kSuffix = ".json";
    if (file.size() < kStateNameMin || file.size() > kStateNameMax ||
        file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    std::string iface = file.substr(0, file.size() - kSuffix.size());
    if (!state_load(iface)) continue;
    names += (names.empty() ? "" : "\n") + iface;
  }
  if (names.size() >= max_size) return -1;
  *out = names;
  return 0;
}

int amnezia_premium_get_source(const std::string &iface, std::string *source) {
  json_ptr state = state_load(iface);
  if (!state) return -1;
  json_object *value = json_member(state.get(), "source");
  if (json_object_get_string_len(value) > int(kSourceMax)) return -1;
  *source = json_object_get_string(value);
  return 0;
}

int amnezia_premium_meta_load(const std::string &iface, amnezia_premium_meta *meta) {
  *meta = amnezia_premium_meta{};
  json_ptr state = state_load(iface);
  return state ? meta_from_json(state.get(), meta) : -1;
}

int amnezia_premium_get_expiry(const std::string &iface, int64_t *expire_at) {
  *expire_at = 0;
  json_ptr state = state_load(iface);
  const char *text = state ? json_get_string(state.get(), "expires_at") : nullptr;
  return text && time_parse(text, expire_at, nullptr) ? 1 : 0;
}

int amnezia_premium_state_remove(const std::string &iface) {
  if (!amnezia_premium_iface_name_valid(iface)) return -1;
  return unlink(state_path(iface).c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

int amnezia_premium_importer_available() { return access(env_path(kImporter).c_str(), X_OK) == 0 ? 1 : 0; }

int amnezia_premium_importer_run(const std::string &source, const char *country_code, const char *proxy_url,
                                 int mode, function_ref<bool()> cancel, std::string *config,
                                 std::string *expires_at, amnezia_premium_meta *meta, std::string *error,
                                 bool *retry) {
  if (config) config->clear();
  if (expires_at) expires_at->clear();
  if (meta) *meta = amnezia_premium_meta{};
  if (error) error->clear();
  if (retry) *retry = false;
  if (source.empty() || source.size() > kSourceMax) return fail(error, "Invalid Amnezia Premium source");
  std::string request_text = importer_request(source, country_code);
  if (request_text.empty()) return fail(error, "Invalid Amnezia Premium source");

  child_exchange_request request;
  request.argv = {env_path(kImporter), mode == AMNEZIA_PREMIUM_REFRESH ? "refresh" : "resolve"};
  request.environment = importer_environment(proxy_url);
  request.input = std::move(request_text);
  request.capture_stderr = false;
  request.output_max = kResponseMax;
  request.timeout_ms = kImporterTimeoutMs;
  request.stop_grace_ms = kImporterStopGraceMs;
  request.broken_pipe_ends_input = true;
  if (cancel) request.cancel = cancel;
  child_exchange_result run = child_exchange_run(request);

  if (run.cancelled) {
    fail(error, "Amnezia Premium refresh cancelled");
    return PREMIUM_RUN_CANCELLED;
  }
  if (run.timed_out) {
    if (retry) *retry = true;
    return fail(error, "amnezia-premium-importer timed out");
  }
  if (const char *failure = exchange_failure(run)) return fail(error, failure);
  premium_answer out{config, expires_at, meta, error, retry};
  int rc = read_outcome(run, source, out);
  if (rc != PREMIUM_RESOLVED) {
    if (config) config->clear();
    if (meta) *meta = amnezia_premium_meta{};
  }
  return rc;
}

int amnezia_premium_fetch(const std::string &source, const char *country_code, const char *proxy_url, int mode,
                          function_ref<bool()> cancel, std::string *config, std::string *expires_at,
                          amnezia_premium_meta *meta, std::string *error, bool *retry) {
  if (!amnezia_premium_importer_available()) {
    if (error) *error = "amnezia-premium-importer is not installed";
    return PREMIUM_NOT_INSTALLED;
  }
  amnezia_premium_meta read;
  int rc = amnezia_premium_importer_run(source, country_code, proxy_url, mode, cancel, config, expires_at, &read,
                                        error, retry);
  if (rc == PREMIUM_RUN_CANCELLED) return PREMIUM_CANCELLED;
  // The country the owner chose stays chosen when the answer names none.
  if (rc == PREMIUM_RESOLVED && country_code && !read.server_country_code) read.server_country_code = country_code;
  if (meta) *meta = std::move(read);
  return rc;
}

int amnezia_premium_import(const std::string &iface, const std::string &source, const std::string &config,
                           const std::string &expires_at, const amnezia_premium_meta &meta, std::string *error) {
  if (!amnezia_premium_iface_name_valid(iface) || source.empty() || config.empty())
    return fail(error, "Invalid resolved Amnezia Premium configuration");
  if (wg_import_interface(iface, "amneziawg", config, error) != WG_IMPORT_OK) {
    if (error && error->empty()) *error = "Amnezia Premium import failed";
    return PREMIUM_FAILED;
  }
  if (state_save(iface, source, expires_at, meta) != 0)
    return fail(error, "Interface imported, but Premium state could not be saved");
  logger_log(LOG_LEVEL_INFO, kModule, "Premium interface %s imported", iface.c_str());
  return 0;
}
