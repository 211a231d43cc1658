// List conversion and rule-set files (see list_converter.h).
#include "lists/list_converter.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_url_redact.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "core/string_utils.h"
#include "core/validators.h"
#include "core/utf8_text.h"
#include "lists/list_validation.h"
#include "lists/ruleset_writer.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"
#include "platform/process_wide.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kConverter = "lists_converter";
constexpr const char *kDownloader = "lists_downloader";
constexpr const char *kLoader = "lists_loader";
constexpr int kJsonFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
// A count file holds one decimal number and a newline.
constexpr size_t kCountFileMax = 32;

// The hooks a higher layer installs at start-up, before any list work runs.
struct converter_hooks {
  lists_timeout_fn adguard_timeout = nullptr;
  lists_decompile_fn decompiler;
};

converter_hooks &hooks() { return process_wide<converter_hooks>(); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls fn for every line of text with leading spaces/tabs and trailing
// blanks removed.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    fn(line);
    pos = end + 1;
  }
}

// The ASCII form of a name; false when a non-ASCII name cannot be converted.
bool ascii_name(std::string_view name, std::string &out) {
  if (!has_non_ascii(name)) {
    out.assign(name);
    return true;
  }
  return idna_to_ascii(name, out, 256) == 0;
}

void add_string(json_object *array, std::string_view text) {
  json_object_array_add(array, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A unique temporary file beside the target ("<target><tag>XXXXXX"), created
// empty; "" on failure.
std::string make_temp_beside(const char *target, const char *tag) {
  std::string templ = std::string(target) + tag + "XXXXXX";
  unique_fd fd(mkstemp(templ.data()));
  if (!fd) {
    logger_log(LOG_LEVEL_ERR, kDownloader, "Failed to create temporary file for %s: %s", target, std::strerror(errno));
    return {};
  }
  fchmod(fd.get(), 0644);
  return templ;
}

int publish(const std::string &temp, const char *target) {
  if (rename(temp.c_str(), target) == 0) return 0;
  logger_log(LOG_LEVEL_ERR, kDownloader, "Failed to publish %s: %s", target, std::strerror(errno));
  unlink(temp.c_str());
  return -1;
}

std::string redacted_or_unknown(const char *url) { return url && *url ? http_url_redact(url) : "(unknown)"; }

// Replaces internationalised names in "domain"/"domain_suffix" of every rule;
// the number replaced.
int normalize_idn_in(json_object *doc) {
  json_object *rules = nullptr;
  if (!json_object_object_get_ex(doc, "rules", &rules) || !json_object_is_type(rules, json_type_array)) return 0;
  int replaced = 0;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    for (const char *key : {"domain", "domain_suffix"}) {
      json_object *arr = nullptr;
      if (!json_object_object_get_ex(rule, key, &arr) || !json_object_is_type(arr, json_type_array)) continue;
      for (size_t j = 0; j < json_object_array_length(arr); ++j) {
        json_object *item = json_object_array_get_idx(arr, j);
        if (!json_object_is_type(item, json_type_string)) continue;
        const char *text = json_object_get_string(item);
        std::string ascii;
        if (!has_non_ascii(text) || idna_to_ascii(text, ascii, 256) != 0) continue;
        json_object_array_put_idx(arr, j, json_object_new_string(ascii.c_str()));
        ++replaced;
      }
    }
  }
  return replaced;
}

// Reports the names a rule set written to `path` holds in ASCII form now.
void log_idn_converted(int replaced, const char *path) {
  if (replaced > 0)
    logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d IDN domains in JSON ruleset: %s", replaced, path);
}

json_object *parse_json(std::string_view text) {
  json_tokener *tok = json_tokener_new();
  if (!tok) return nullptr;
  json_object *obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!complete) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

// What a grouped JSON list holds, in document order: names for
// "domain_suffix" (anything that is not a range), ranges for "ip_cidr", and
// entries of the address arrays that are neither.
enum class grouped_entry { name, range, bad_range };

template <typename Fn>
void for_each_array_string(json_object *array, Fn fn) {
  if (!json_object_is_type(array, json_type_array)) return;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *item = json_object_array_get_idx(array, i);
    const char *text = json_object_is_type(item, json_type_string) ? json_object_get_string(item) : nullptr;
    if (text && *text) fn(text);
  }
}

// The address arrays of a group: a bare address written another way still
// must become a valid range before it reaches the engine or nft.
template <typename Fn>
void for_each_group_address(json_object *group, Fn fn) {
  for (const char *key : {"ip4", "ip6", "cidr4", "cidr6"}) {
    json_object *array = nullptr;
    if (!json_object_object_get_ex(group, key, &array)) continue;
    for_each_array_string(array, [&](const char *text) {
      if (lists_is_valid_ip_or_cidr(text)) return fn(grouped_entry::range, text);
      std::string host = std::string(text).substr(0, 60) + "/32";
      if (lists_is_valid_ip_or_cidr(host)) return fn(grouped_entry::range, host.c_str());
      fn(grouped_entry::bad_range, text);
    });
  }
}

template <typename Fn>
void for_each_grouped_entry(json_object *doc, Fn fn) {
  auto classify = [&](const char *text) {
    fn(lists_is_valid_cidr_line(text) ? grouped_entry::range : grouped_entry::name, text);
  };
  json_object_object_foreach(doc, name, value) {
    if (*name) classify(name);
    if (json_object_is_type(value, json_type_object)) {
      json_object *domains = nullptr;
      if (json_object_object_get_ex(value, "domains", &domains))
        for_each_array_string(domains, [&](const char *text) { fn(grouped_entry::name, text); });
      for_each_group_address(value, fn);
    } else {
      for_each_array_string(value, classify);
    }
  }
}

// The grouped document as a rule set: every name first (in its ASCII form
// when it has one), then every range, each walk writing straight into the
// file. The counts of both.
int write_grouped_ruleset(json_object *doc, const char *target, int *names, int *ranges) {
  ruleset_writer out(target, 2);
  std::string ascii;
  for_each_grouped_entry(doc, [&](grouped_entry kind, const char *text) {
    if (kind != grouped_entry::name) return;
    out.add_text("domain_suffix", ascii_name(text, ascii) ? std::string_view(ascii) : std::string_view(text));
    ++*names;
  });
  for_each_grouped_entry(doc, [&](grouped_entry kind, const char *text) {
    if (kind == grouped_entry::bad_range)
      logger_log(LOG_LEVEL_WARN, kConverter, "Skipping invalid IP/CIDR in grouped JSON list: %.64s", text);
    if (kind != grouped_entry::range) return;
    out.add("ip_cidr", text);
    ++*ranges;
  });
  return out.publish();
}

// What a line of a mixed list is: filter syntax and comments are skipped
// without a word; the rest is a host name, a range, or unknown.
enum class mixed_line { skip, name, range, unknown };

mixed_line classify_mixed_line(std::string_view line) {
  if (line.empty() || std::strchr("#![/", line[0])) return mixed_line::skip;
  if (starts_with(line, "||") || starts_with(line, "@@")) return mixed_line::skip;
  for (const char *marker : {"##", "#@#", "#?#", "#$#", "$", "*"})
    if (line.find(marker) != std::string_view::npos) return mixed_line::skip;
  switch (lists_line_kind(line)) {
    case 1: return mixed_line::name;
    case 2: return mixed_line::range;
    default: return mixed_line::unknown;
  }
}

}  // namespace

std::string lists_rulesets_dir() { return env_path("/tmp/kestrelix/rulesets"); }

std::string lists_ruleset_file(const std::string &tag, const char *ext) {
  return lists_rulesets_dir() + "/" + tag + ext;
}

int lists_loader_ensure_dirs() {
  std::string root = env_path("/tmp/kestrelix");
  if (mkdir_p(root.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kLoader, "Failed to create /tmp/kestrelix");
    return -1;
  }
  if (mkdir_one(lists_rulesets_dir().c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kLoader, "Failed to create /tmp/kestrelix/rulesets");
    return -1;
  }
  return 0;
}

int lists_loader_write_file(const char *path, std::string_view data) {
  if (!path || file_write_atomic(path, data, 0644) != 0) {
    logger_log(LOG_LEVEL_ERR, kLoader, "Write error: %s", path ? path : "(none)");
    return -1;
  }
  return 0;
}

int lists_converter_detect_format(const char *content, size_t length) {
  if (!content) return LISTS_FORMAT_TEXT;
  const char *p = content;
  const char *end = content + length;
  bool check_srs = true;
  if (length >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;
    logger_log(LOG_LEVEL_DEBUG, kConverter, "Stripped UTF-8 BOM from list content");
  } else if (length >= 1 && static_cast<unsigned char>(p[0]) == 0xEF) {
    check_srs = false;
  }
  if (check_srs && end - p > 2 && std::memcmp(p, "SRS", 3) == 0) return LISTS_FORMAT_SRS;

  const char *window = p + std::min<size_t>(2048, end - p);
  int score = 0;
  int lines = 0;
  const char *q = p;
  while (q < window && lines < 50) {
    while (q < window && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
    if (q >= window) break;
    if (*q == '\n') {
      ++q;
      continue;
    }
    ++lines;
    auto followed_by_space = [&](const char *prefix) {
      size_t n = std::strlen(prefix);
      return lists_text_has_prefix_at(q, window, prefix) && q + n < window &&
             (q[n] == ' ' || q[n] == '\t' || q[n] == '\n' || q[n] == '\v' || q[n] == '\f' || q[n] == '\r');
    };
    if (lists_text_has_prefix_at(q, window, "[Adblock") || lists_text_has_prefix_at(q, window, "||") ||
        lists_text_has_prefix_at(q, window, "@@"))
      score += 2;
    else if (*q == '!' && q + 1 < window && (q[1] == '\n' || q[1] == '\r' || q[1] == ' '))
      score += 1;
    else if (lists_text_line_contains(q, window, "##") || lists_text_line_contains(q, window, "#@#") ||
             lists_text_line_contains(q, window, "#?#") || lists_text_line_contains(q, window, "#$#"))
      score += 1;
    else if (followed_by_space("0.0.0.0") || followed_by_space("127.0.0.1") || followed_by_space("::"))
      score += 1;
    while (q < window && *q != '\n') ++q;
  }
  if (score > 2) return LISTS_FORMAT_ADGUARD;
  // After a byte-order mark, so a JSON list saved with one is still JSON.
  for (const char *r = p; r < end; ++r) {
    if (is_blank(*r)) continue;
    return (*r == '[' || *r == '{') ? LISTS_FORMAT_JSON : LISTS_FORMAT_TEXT;
  }
  return LISTS_FORMAT_TEXT;
}


size_t lists_conversion_bytes(std::string_view body, int format) {
  switch (format) {
    case LISTS_FORMAT_TEXT: return FILE_ATOMIC_WRITER_BUFFER;
    case LISTS_FORMAT_JSON: return json_document_bytes(body) + body.size() + FILE_ATOMIC_WRITER_BUFFER;
    default: return 0;
  }
}

int lists_converter_domains_to_ruleset(const char *text, const char *path) {
  if (!text || !path) return -1;
  ruleset_writer out(path, 2);
  int count = 0;
  std::string ascii;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    while (!line.empty() && line[0] == '.') line.remove_prefix(1);
    if (line.empty()) return;
    if (lists_is_valid_ip_or_cidr(line)) {
      logger_log(LOG_LEVEL_WARN, kConverter, "Skipping raw IP/CIDR from domain list: %s",
                 utf8_log_quote(line).c_str());
      return;
    }
    if (!is_valid_hostname(line) || !ascii_name(line, ascii)) return;
    out.add("domain_suffix", ascii);
    ++count;
  });
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d domains to: %s", count, path);
  return 0;
}

int lists_converter_cidrs_to_ruleset(const char *text, const char *path) {
  if (!text || !path) return -1;
  ruleset_writer out(path, 1);
  int count = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#' || !lists_is_valid_cidr_line(line)) return;
    out.add("ip_cidr", line);
    ++count;
  });
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d CIDRs to: %s", count, path);
  return 0;
}

// Two walks over the text: the names (with the words about unknown lines),
// then the ranges, each written as it is met.
int lists_converter_mixed_to_ruleset(const char *text, const char *path) {
  if (!text || !path) return -1;
  ruleset_writer out(path, 2);
  int names = 0;
  int ranges = 0;
  std::string ascii;
  for_each_line(text, [&](std::string_view line) {
    switch (classify_mixed_line(line)) {
      case mixed_line::name:
        while (!line.empty() && line[0] == '.') line.remove_prefix(1);
        if (line.empty() || !ascii_name(line, ascii)) return;
        out.add("domain_suffix", ascii);
        ++names;
        return;
      case mixed_line::range: ++ranges; return;
      case mixed_line::unknown:
        logger_log(LOG_LEVEL_WARN, kConverter, "Unknown entry type in mixed list, skipped: %s",
                   utf8_log_quote(line).c_str());
        return;
      case mixed_line::skip: return;
    }
  });
  if (ranges > 0)
    for_each_line(text, [&](std::string_view line) {
      if (classify_mixed_line(line) == mixed_line::range) out.add("ip_cidr", line);
    });
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted mixed list to: %s (%d domains, %d CIDRs)", path, names, ranges);
  return 0;
}

int lists_convert_and_publish(const char *target, const char *text, lists_converter_fn converter) {
  if (!target || !*target || !converter) return -1;
  if (lists_loader_ensure_dirs() != 0) return -1;
  return converter(text, target);
}

int lists_publish_srs_bytes(const char *target, const char *bytes, size_t length) {
  if (!target || !*target || !bytes) return -1;
  if (lists_loader_ensure_dirs() != 0) return -1;
  return lists_loader_write_file(target, std::string_view(bytes, length));
}

int lists_normalize_json_list(const char *target, const char *content, size_t length, const char *source_url,
                              const char *label) {
  auto fail = [&]() {
    logger_log(LOG_LEVEL_ERR, kDownloader, "Failed to normalize %s JSON list: %s", label ? label : "downloaded",
               redacted_or_unknown(source_url).c_str());
    return -1;
  };
  if (!target || !content || lists_loader_ensure_dirs() != 0) return fail();
  json_ptr doc(parse_json(std::string_view(content, length)));
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) return fail();
  if (json_object_object_get_ex(doc.get(), "version", nullptr)) {
    // Already a rule set: published as sent unless names need their ASCII form.
    const int replaced = normalize_idn_in(doc.get());
    if (replaced == 0)
      return lists_loader_write_file(target, std::string_view(content, length)) == 0 ? 0 : fail();
    if (lists_loader_write_file(target, json_object_to_json_string_ext(doc.get(), kJsonFlags)) != 0) return fail();
    log_idn_converted(replaced, target);
    return 0;
  }
  int nd = 0;
  int nc = 0;
  if (write_grouped_ruleset(doc.get(), target, &nd, &nc) != 0) return fail();
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted grouped JSON to sing-box ruleset: %s (%d domains, %d ip_cidrs)",
             target, nd, nc);
  return 0;
}

void lists_converter_normalize_idn(const char *path) {
  if (!path) return;
  auto text = file_read_all(path);
  if (!text) return;
  json_ptr doc(parse_json(*text));
  if (!doc) return;
  int replaced = normalize_idn_in(doc.get());
  if (replaced == 0) return;
  if (lists_loader_write_file(path, json_object_to_json_string_ext(doc.get(), kJsonFlags)) == 0)
    log_idn_converted(replaced, path);
}

void lists_install_adguard_timeout(lists_timeout_fn fn) { hooks().adguard_timeout = fn; }

int lists_adguard_convert_timeout() {
  int seconds = hooks().adguard_timeout ? hooks().adguard_timeout() : 60;
  return seconds < 1 ? 60 : seconds;
}

int convert_adguard(const char *target_srs, const char *content, size_t length, const char *source_url,
                    const char *label) {
  if (!target_srs || !*target_srs || !content) return -1;
  if (lists_loader_ensure_dirs() != 0) return -1;
  std::string url = redacted_or_unknown(source_url);
  std::string txt = make_temp_beside(target_srs, ".adguard.txt.");
  if (txt.empty()) return -1;
  std::string out = make_temp_beside(target_srs, ".tmp.");
  auto fail = [&](const char *why) {
    logger_log(LOG_LEVEL_ERR, kDownloader, "AdGuard convert failed for %s list: %s (%s)", label ? label : "downloaded",
               url.c_str(), why);
    unlink(txt.c_str());
    if (!out.empty()) unlink(out.c_str());
    return -1;
  };
  if (out.empty()) return fail("cannot create temporary file");
  if (file_write_all(txt.c_str(), std::string_view(content, length)) != 0) return fail("cannot write list text");
  std::string singbox;
  if (!singbox_binary_path(singbox)) return fail("sing-box not found");
  if (!is_shell_safe(txt) || !is_shell_safe(out)) {
    logger_log(LOG_LEVEL_ERR, kDownloader, "Unsafe path in convert_adguard: txt=%s srs=%s", txt.c_str(), out.c_str());
    return fail("Invalid path characters");
  }
  std::string command =
      str_format("'%s' rule-set convert --type adguard '%s' -o '%s' 2>&1", singbox.c_str(), txt.c_str(), out.c_str());
  std::string output;
  int rc = bash_executor_run_timeout(command, lists_adguard_convert_timeout(), &output, 255);
  if (rc != 0) {
    if (output.empty()) output = rc < 0 ? "timed out or could not run" : str_format("exit status %d", rc);
    return fail(output.c_str());
  }
  unlink(txt.c_str());
  return publish(out, target_srs);
}

void lists_install_decompiler(lists_decompile_fn fn) { hooks().decompiler = std::move(fn); }

int lists_publish_json_sidecar(const char *srs_path, const char *json_path) {
  if (!srs_path || !json_path || !hooks().decompiler) return -1;
  std::string temp = make_temp_beside(json_path, ".tmp.");
  if (temp.empty()) return -1;
  if (hooks().decompiler(srs_path, temp.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return publish(temp, json_path);
}

int lists_write_count_file(const char *count_path, int count) {
  if (!count_path) return -1;
  if (file_write_atomic(count_path, str_format("%d\n", count), 0644) != 0) {
    logger_log(LOG_LEVEL_ERR, kDownloader, "Failed to write count file: %s", count_path);
    return -1;
  }
  return 0;
}

int lists_write_count_from_ruleset(const char *json_path, const char *count_path) {
  if (!json_path) return -1;
  auto text = file_read_all(json_path);
  if (!text || !json_parse_fits(*text)) return -1;
  json_ptr doc(parse_json(*text));
  json_object *rules = nullptr;
  if (!doc || !json_object_object_get_ex(doc.get(), "rules", &rules) || !json_object_is_type(rules, json_type_array))
    return -1;
  int total = 0;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    for (const char *key : {"domain_suffix", "domain", "domain_keyword", "domain_regex"}) {
      json_object *arr = nullptr;
      if (json_object_object_get_ex(rule, key, &arr) && json_object_is_type(arr, json_type_array))
        total += static_cast<int>(json_object_array_length(arr));
    }
  }
  return lists_write_count_file(count_path, total);
}

int lists_count_adguard_rules(std::string_view text) {
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (starts_with(line, "||") || starts_with(line, "0.0.0.0") || starts_with(line, "127.0.0.1")) ++count;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return count;
}

void lists_ruleset_keep_form(const char *tag, bool keep_json, bool keep_srs) {
  if (!tag || !*tag) return;
  if (!keep_json) unlink(lists_ruleset_file(tag, ".json").c_str());
  if (!keep_srs) unlink(lists_ruleset_file(tag, ".srs").c_str());
}

int lists_read_count_file(const char *tag) {
  if (!tag || !*tag) return 0;
  std::string text;
  if (file_read_first_line(lists_ruleset_file(tag, ".count").c_str(), text, kCountFileMax) != 0) return 0;
  const char *at = text.c_str();
  while (*at == ' ' || *at == '\t') ++at;
  int count = 0;
  const auto parsed = std::from_chars(at, text.c_str() + text.size(), count);
  return parsed.ec == std::errc() && count > 0 ? count : 0;
}

void lists_remove_count_file(const char *tag) {
  if (tag && *tag) unlink(lists_ruleset_file(tag, ".count").c_str());
}

std::string lists_resolve_local_domain_file(const char *path, const char *tag) {
  constexpr const char *kModule = "lists_singbox";
  if (!path || access(path, R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Local file not found or not readable: %s", path ? path : "(none)");
    return {};
  }
  lists_loader_ensure_dirs();
  const char *dot = std::strrchr(path, '.');
  std::string ext = dot ? dot : "";
  if (ext == ".srs") {
    logger_log(LOG_LEVEL_INFO, kModule, "Using local .srs file: %s", path);
    return path;
  }
  std::string target = lists_ruleset_file(tag ? tag : "local", ".json");
  auto text = file_read_all(path);
  if (ext == ".json") {
    // Names that need their ASCII form go into a copy named after the tag:
    // the user's own file is never rewritten.
    json_ptr doc(text ? parse_json(*text) : nullptr);
    const int replaced = doc ? normalize_idn_in(doc.get()) : 0;
    if (replaced > 0 &&
        lists_loader_write_file(target.c_str(), json_object_to_json_string_ext(doc.get(), kJsonFlags)) == 0) {
      log_idn_converted(replaced, target.c_str());
      logger_log(LOG_LEVEL_INFO, kModule, "Using local .json file: %s", target.c_str());
      return target;
    }
    logger_log(LOG_LEVEL_INFO, kModule, "Using local .json file: %s", path);
    return path;
  }
  if (!text) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read local file: %s", path);
    return {};
  }
  if (lists_converter_domains_to_ruleset(text->c_str(), target.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to convert local domain file: %s", path);
    return {};
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Converted local domain file: %s -> %s", path, target.c_str());
  return target;
}

json_object *lists_converter_collect_json_strings(const char *json_text, const char *member) {
  if (!json_text) return nullptr;
  json_ptr doc(parse_json(json_text));
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) return nullptr;
  json_object *out = json_object_new_array();
  json_object_object_foreach(doc.get(), name, value) {
    if (member && std::strcmp(member, name) != 0) continue;
    if (!json_object_is_type(value, json_type_array)) continue;
    for (size_t i = 0; i < json_object_array_length(value); ++i) {
      json_object *item = json_object_array_get_idx(value, i);
      if (item) json_object_array_add(out, json_object_new_string(json_object_get_string(item)));
    }
  }
  return out;
}

int lists_append_json_list_strings(json_object *target, const char *path) {
  if (!target || !path) return 0;
  auto text = file_read_all(path);
  if (!text) return 0;
  json_ptr strings(lists_converter_collect_json_strings(text->c_str(), nullptr));
  if (!strings) return 0;
  int n = static_cast<int>(json_object_array_length(strings.get()));
  for (int i = 0; i < n; ++i) json_object_array_add(target, json_object_get(json_object_array_get_idx(strings.get(), i)));
  return n;
}

int lists_append_cidr_file_lines(json_object *target, const char *path) {
  if (!target || !path) return 0;
  auto text = file_read_all(path);
  if (!text) return 0;
  int n = 0;
  std::string entry;
  for_each_line(*text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    entry.assign(line);
    if (!lists_is_valid_cidr_line(entry.c_str())) return;
    add_string(target, entry);
    ++n;
  });
  return n;
}

int lists_collect_cidr_file_lines(json_object *target, const char *path, int *counter) {
  int n = lists_append_cidr_file_lines(target, path);
  if (counter) *counter += n;
  return n;
}

json_object *lists_converter_aggregate_ipv4_24(json_object *array) {
  if (!array || json_object_array_length(array) == 0) return array;
  size_t n = json_object_array_length(array);
  size_t slots = std::max<size_t>(64, 2 * n);
  std::vector<uint32_t> table;
  table.assign(slots, UINT32_MAX);  // a /24 key never reaches 2^24 and above
  json_object *out = json_object_new_array();
  for (size_t i = 0; i < n; ++i) {
    const char *text = json_object_get_string(json_object_array_get_idx(array, i));
    if (!text) continue;
    const char *slash = std::strchr(text, '/');
    if (slash) {
      char *endp = nullptr;
      long prefix = std::strtol(slash + 1, &endp, 10);
      if (endp != slash + 1 && prefix >= 1 && prefix <= 24) {
        json_object_array_add(out, json_object_new_string(text));
        continue;
      }
    }
    unsigned a, b, c;
    if (std::strchr(text, ':') || std::sscanf(text, "%u.%u.%u.", &a, &b, &c) != 3 || a > 255 || b > 255 || c > 255)
      continue;
    uint32_t key = a * 65536 + b * 256 + c;
    size_t slot = key % slots;
    while (table[slot] != UINT32_MAX && table[slot] != key) slot = (slot + 1) % slots;
    if (table[slot] == key) continue;
    table[slot] = key;
    json_object_array_add(out, json_object_new_string(str_format("%u.%u.%u.0/24", a, b, c).c_str()));
  }
  logger_log(LOG_LEVEL_DEBUG, kConverter, "IPv4 /24 aggregation: %d IPs -> %d subnets", static_cast<int>(n),
             static_cast<int>(json_object_array_length(out)));
  json_object_put(array);
  return out;
}

int lists_json_is_nonempty_array(json_object *value) {
  return value && json_object_is_type(value, json_type_array) && json_object_array_length(value) > 0 ? 1 : 0;
}

json_object *lists_json_copy_string_array(json_object *array) {
  json_object *out = json_object_new_array();
  if (!array || !json_object_is_type(array, json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    json_object *item = json_object_array_get_idx(array, i);
    if (item) json_object_array_add(out, json_object_new_string(json_object_get_string(item)));
  }
  return out;
}

int lists_json_member_is_set(json_object *object, const char *member) {
  json_object *value = nullptr;
  if (!object || !member || !json_object_object_get_ex(object, member, &value) || !value) return 0;
  switch (json_object_get_type(value)) {
    case json_type_array: return json_object_array_length(value) > 0 ? 1 : 0;
    case json_type_string: return json_object_get_string_len(value) > 0 ? 1 : 0;
    case json_type_boolean: return json_object_get_boolean(value) ? 1 : 0;
    default: return 1;
  }
}
