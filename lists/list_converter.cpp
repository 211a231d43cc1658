// List conversion and rule-set files (see list_converter.h).
#include "lists/list_converter.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/http_url_redact.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "core/string_utils.h"
#include "core/validators.h"
#include "core/utf8_text.h"
#include "lists/list_validation.h"
#include "lists/ruleset_reader.h"
#include "lists/ruleset_walk.h"
#include "lists/ruleset_writer.h"
#include "platform/fallible_alloc.h"
#include "platform/process_wide.h"
#include "platform/seeded_hash.h"
#include "platform/unique_fd.h"
#include "platform/work_count.h"

namespace {

constexpr const char *kConverter = "lists_converter";
constexpr const char *kDownloader = "lists_downloader";
constexpr const char *kLoader = "lists_loader";
// A count file holds one decimal number and a newline.
constexpr size_t kCountFileMax = 32;

// The hooks a higher layer installs at start-up, before any list work runs.
struct converter_hooks {
  lists_timeout_fn adguard_timeout = nullptr;
  lists_decompile_fn decompiler;
};

converter_hooks &hooks() { return process_wide<converter_hooks>(); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The converters' own reads of a line or an entry, `passes` times over: what
// they count of their work, so that a test can hold it to the list's size.
void count_reads(std::string_view text, uint64_t passes = 1) {
  work_count(work_reader::list_converter, passes * text.size() + 1);
}

// A line without its leading spaces and tabs and its trailing blanks.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// The trimmed lines of a list, handed to a converter one at a time: from a
// text in memory, or from a file read a block at a time (false when it
// could not be read to its end, ERR logged).
using line_fn = function_ref<void(std::string_view line)>;
struct line_walk {
  const char *text;  // the list in memory, or
  const char *path;  // its file
  bool operator()(line_fn fn) const;
};

void for_each_line(std::string_view text, line_fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    count_reads(text.substr(pos, end - pos));
    fn(trim_line(text.substr(pos, end - pos)));
    pos = end + 1;
  }
}

bool line_walk::operator()(line_fn fn) const {
  if (text) {
    for_each_line(text, fn);
    return true;
  }
  file_lines_status st = file_for_each_line(path, [&fn](std::string_view line) {
    count_reads(line);
    fn(trim_line(line));
    return true;
  });
  if (st != file_lines_status::ok) lists_log_unread_file(path, st);
  return st == file_lines_status::ok;
}

line_walk text_lines(const char *text) { return {text, nullptr}; }
line_walk file_lines(const char *path) { return {nullptr, path}; }

// The ASCII form of a name: the name itself, or its conversion held in
// `scratch`; false when a non-ASCII name cannot be converted.
bool ascii_name(std::string_view name, std::string_view &out, std::string &scratch) {
  out = name;
  if (!has_non_ascii(name)) return true;
  if (idna_to_ascii(name, scratch, 256) != 0) return false;
  out = scratch;
  return true;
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

// Reports the names a rule set written to `path` holds in ASCII form now.
void log_idn_converted(int replaced, const char *path) {
  if (replaced > 0)
    logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d IDN domains in JSON ruleset: %s", replaced, path);
}

// The document `in` reads, written again to `target` with its names in
// ASCII form: 0; -1 when the read fails (ERR naming `shown` when given) or
// the write does (ERR).
int write_idn_copy(json_pull_reader &in, const char *shown, const char *target) {
  file_atomic_writer out(target);
  if (!out.create(0644)) return -1;
  const ruleset_copy_result r = ruleset_copy_idn(in, &out);
  if (!r.ok()) {
    if (shown) lists_log_unread_file(shown, r.error);
    return -1;
  }
  if (!out.commit()) {
    logger_log(LOG_LEVEL_ERR, kLoader, "Write error: %s", target);
    return -1;
  }
  log_idn_converted(r.converted, target);
  return 0;
}

// What a grouped JSON list holds, in document order: names for
// "domain_suffix" (anything that is not a range), ranges for "ip_cidr", and
// entries of the address arrays that are neither.
enum class grouped_entry { name, range, bad_range };
using grouped_fn = function_ref<void(grouped_entry kind, std::string_view text)>;
using text_fn = function_ref<void(std::string_view text)>;

bool skip_if_begun(json_pull_reader &in, json_token t) {
  return t != json_token::error &&
         ((t != json_token::object_begin && t != json_token::array_begin) || in.skip());
}

// The non-empty strings of the array just opened; other values passed over.
bool array_strings(json_pull_reader &in, text_fn fn) {
  for (;;) {
    const json_token t = in.next();
    if (t == json_token::array_end) return true;
    if (t == json_token::string) {
      if (!in.text().empty()) fn(in.text());
    } else if (!skip_if_begun(in, t)) {
      return false;
    }
  }
}

// An address of a group: a bare address written another way still must
// become a valid range before it reaches the engine or nft.
void group_address(std::string_view text, grouped_fn fn) {
  count_reads(text, 2);
  if (lists_is_valid_ip_or_cidr(text)) return fn(grouped_entry::range, text);
  const std::string host = std::string(text.substr(0, 60)) + "/32";
  if (lists_is_valid_ip_or_cidr(host)) return fn(grouped_entry::range, host);
  fn(grouped_entry::bad_range, text);
}

// A group object just opened: the names of its "domains" array and the
// entries of its address arrays.
bool group_object(json_pull_reader &in, grouped_fn fn) {
  for (;;) {
    json_token t = in.next();
    if (t == json_token::object_end) return true;
    if (t != json_token::key) return false;
    const std::string_view key = in.text();
    const bool domains = key == "domains";
    const bool addresses = key == "ip4" || key == "ip6" || key == "cidr4" || key == "cidr6";
    t = in.next();
    if (t == json_token::array_begin && domains) {
      if (!array_strings(in, [&fn](std::string_view text) { fn(grouped_entry::name, text); })) return false;
    } else if (t == json_token::array_begin && addresses) {
      if (!array_strings(in, [&fn](std::string_view text) { group_address(text, fn); })) return false;
    } else if (!skip_if_begun(in, t)) {
      return false;
    }
  }
}

// Every member of the grouped document contributes its name, and its value:
// a group object, or an array of names and ranges. False when the text
// cannot be read to its end.
bool for_each_grouped_entry(std::string_view text, grouped_fn fn) {
  json_pull_reader in(text);
  const auto classify = [&fn](std::string_view entry) {
    count_reads(entry);
    fn(lists_is_valid_cidr_line(entry) ? grouped_entry::range : grouped_entry::name, entry);
  };
  if (in.next() != json_token::object_begin) return false;
  for (;;) {
    json_token t = in.next();
    if (t == json_token::object_end) return in.next() == json_token::end;
    if (t != json_token::key) return false;
    if (!in.text().empty()) classify(in.text());
    t = in.next();
    const bool read_on = t == json_token::object_begin  ? group_object(in, fn)
                         : t == json_token::array_begin ? array_strings(in, classify)
                                                        : t != json_token::error;
    if (!read_on) return false;
  }
}

// The grouped document as a rule set: every name first (in its ASCII form
// when it has one), then every range, each walk writing straight into the
// file. The counts of both.
int write_grouped_ruleset(std::string_view text, const char *target, int *names, int *ranges) {
  ruleset_writer out(target, 2);
  std::string scratch;
  std::string_view ascii;
  const bool read = for_each_grouped_entry(text, [&](grouped_entry kind, std::string_view entry) {
    if (kind != grouped_entry::name) return;
    count_reads(entry, 2);  // for letters past ASCII, and as it is written
    out.add_text("domain_suffix", ascii_name(entry, ascii, scratch) ? ascii : entry);
    ++*names;
  });
  if (!read || !for_each_grouped_entry(text, [&](grouped_entry kind, std::string_view entry) {
        if (kind == grouped_entry::bad_range)
          logger_log(LOG_LEVEL_WARN, kConverter, "Skipping invalid IP/CIDR in grouped JSON list: %s",
                     utf8_log_quote(entry, 64).c_str());
        if (kind != grouped_entry::range) return;
        count_reads(entry);
        out.add("ip_cidr", entry);
        ++*ranges;
      }))
    return -1;
  return out.publish();
}

// What a line of a mixed list is: filter syntax and comments are skipped
// without a word; the rest is a host name, a range, or unknown.
enum class mixed_line { skip, name, range, unknown };

mixed_line classify_mixed_line(std::string_view line) {
  count_reads(line, 7);  // six markers looked for, then its kind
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
  // Each line of the window looked through for four filter markers.
  count_reads(std::string_view(p, static_cast<size_t>(q - p)), 4);
  if (score > 2) return LISTS_FORMAT_ADGUARD;
  // After a byte-order mark, so a JSON list saved with one is still JSON.
  for (const char *r = p; r < end; ++r) {
    if (is_blank(*r)) continue;
    count_reads(std::string_view(p, static_cast<size_t>(r - p)));
    return (*r == '[' || *r == '{') ? LISTS_FORMAT_JSON : LISTS_FORMAT_TEXT;
  }
  count_reads(std::string_view(p, static_cast<size_t>(end - p)));
  return LISTS_FORMAT_TEXT;
}


size_t lists_conversion_bytes(std::string_view, int format) {
  return format == LISTS_FORMAT_TEXT || format == LISTS_FORMAT_JSON ? FILE_ATOMIC_WRITER_BUFFER : 0;
}

namespace {

// The converters over the lines of a list: 0; -1 when nothing usable was
// found or writing failed; LISTS_CONVERT_UNREAD when the lines could not be
// read to the end.
constexpr int kUnread = LISTS_CONVERT_UNREAD;

int domains_to_ruleset(const line_walk &lines, const char *path) {
  ruleset_writer out(path, 2);
  int count = 0;
  std::string scratch;
  std::string_view ascii;
  const bool read = lines([&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    while (!line.empty() && line[0] == '.') line.remove_prefix(1);
    if (line.empty()) return;
    count_reads(line, 4);  // address, host name, letters past ASCII, written
    if (lists_is_valid_ip_or_cidr(line)) {
      logger_log(LOG_LEVEL_WARN, kConverter, "Skipping raw IP/CIDR from domain list: %s",
                 utf8_log_quote(line).c_str());
      return;
    }
    if (!is_valid_hostname(line) || !ascii_name(line, ascii, scratch)) return;
    out.add("domain_suffix", ascii);
    ++count;
  });
  if (!read) return kUnread;
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d domains to: %s", count, path);
  return 0;
}

int cidrs_to_ruleset(const line_walk &lines, const char *path) {
  ruleset_writer out(path, 1);
  int count = 0;
  const bool read = lines([&](std::string_view line) {
    count_reads(line, 2);  // checked, and written
    if (line.empty() || line[0] == '#' || !lists_is_valid_cidr_line(line)) return;
    out.add("ip_cidr", line);
    ++count;
  });
  if (!read) return kUnread;
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted %d CIDRs to: %s", count, path);
  return 0;
}

// Two walks over the lines: the names (with the words about unknown lines),
// then the ranges, each written as it is met.
int mixed_to_ruleset(const line_walk &lines, const char *path) {
  ruleset_writer out(path, 2);
  int names = 0;
  int ranges = 0;
  std::string scratch;
  std::string_view ascii;
  const bool read = lines([&](std::string_view line) {
    switch (classify_mixed_line(line)) {
      case mixed_line::name:
        while (!line.empty() && line[0] == '.') line.remove_prefix(1);
        count_reads(line, 2);  // letters past ASCII, written
        if (line.empty() || !ascii_name(line, ascii, scratch)) return;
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
  if (!read) return kUnread;
  if (ranges > 0 && !lines([&](std::string_view line) {
        if (classify_mixed_line(line) == mixed_line::range) out.add("ip_cidr", line);
      }))
    return kUnread;
  if (out.publish() != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted mixed list to: %s (%d domains, %d CIDRs)", path, names, ranges);
  return 0;
}

}  // namespace

int lists_converter_domains_to_ruleset(const char *text, const char *path) {
  return text && path ? domains_to_ruleset(text_lines(text), path) : -1;
}

int lists_converter_cidrs_to_ruleset(const char *text, const char *path) {
  return text && path ? cidrs_to_ruleset(text_lines(text), path) : -1;
}

int lists_converter_mixed_to_ruleset(const char *text, const char *path) {
  return text && path ? mixed_to_ruleset(text_lines(text), path) : -1;
}

int lists_convert_list_file(const char *source, const char *target, lists_list_kind kind) {
  if (!source || !target) return -1;
  static int (*const kConverters[])(const line_walk &, const char *) = {domains_to_ruleset, cidrs_to_ruleset,
                                                                        mixed_to_ruleset};
  return kConverters[kind](file_lines(source), target);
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
  const std::string_view text(content, length);
  json_pull_reader scan(text);
  const ruleset_copy_result shape = ruleset_copy_idn(scan, nullptr);
  if (!shape.ok() || !shape.object) return fail();
  if (shape.version_seen) {
    // Already a rule set: published as sent unless names need their ASCII form.
    if (shape.converted == 0) return lists_loader_write_file(target, text) == 0 ? 0 : fail();
    json_pull_reader in(text);
    return write_idn_copy(in, nullptr, target) == 0 ? 0 : fail();
  }
  int nd = 0;
  int nc = 0;
  if (write_grouped_ruleset(text, target, &nd, &nc) != 0) return fail();
  logger_log(LOG_LEVEL_DEBUG, kConverter, "Converted grouped JSON to sing-box ruleset: %s (%d domains, %d ip_cidrs)",
             target, nd, nc);
  return 0;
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
    return fail(kx_redact_text(output).c_str());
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
  int total = 0;
  const auto count = [&total](ruleset_entry_scope, std::string_view key, std::string_view) {
    total += key == "domain_suffix" || key == "domain" || key == "domain_keyword" || key == "domain_regex";
    return true;
  };
  const ruleset_read_result r = ruleset_read_entries(json_path, RULESET_RULE_MEMBERS, count);
  if (!r.ok()) lists_log_unread_file(json_path, r.error);
  if (!r.ok() || !r.rules_seen) return -1;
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

std::optional<std::string> lists_local_file_extension(const char *path) {
  if (!path || access(path, R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, "lists_singbox", "Local file not found or not readable: %s", path ? path : "(none)");
    return std::nullopt;
  }
  lists_loader_ensure_dirs();
  const char *dot = std::strrchr(path, '.');
  return std::string(dot ? dot : "");
}

std::string lists_resolve_local_domain_file(const char *path, const char *tag, const char **failure) {
  constexpr const char *kModule = "lists_singbox";
  const char *unused = nullptr;
  const char *&why = failure ? *failure : unused;
  why = json_pull_error_text(json_pull_error::unreadable);
  const std::optional<std::string> found = lists_local_file_extension(path);
  if (!found) return {};
  const std::string &ext = *found;
  if (ext == ".srs") {
    logger_log(LOG_LEVEL_INFO, kModule, "Using local .srs file: %s", path);
    return path;
  }
  std::string target = lists_ruleset_file(tag ? tag : "local", ".json");
  if (ext == ".json") {
    // The whole document is read before the engine gets it: a file cut short
    // or refused is no list. Names that need their ASCII form go into a copy
    // named after the tag: the user's own file is never rewritten.
    json_pull_reader scan(path);
    const ruleset_copy_result r = ruleset_copy_idn(scan, nullptr);
    if (!r.ok()) {
      lists_log_unread_file(path, r.error);
      why = json_pull_error_text(r.error);
      return {};
    }
    json_pull_reader in(path);
    const bool copied = r.converted > 0 && write_idn_copy(in, path, target.c_str()) == 0;
    // A copy an earlier file needed is no copy of this one: no reader may
    // take it for the list (a download is its own copy, and stays).
    if (!copied && target != path) unlink(target.c_str());
    logger_log(LOG_LEVEL_INFO, kModule, "Using local .json file: %s", copied ? target.c_str() : path);
    return copied ? target : path;
  }
  const int rc = lists_convert_list_file(path, target.c_str(), LISTS_LIST_DOMAINS);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule,
               rc == LISTS_CONVERT_UNREAD ? "Failed to read local file: %s" : "Failed to convert local domain file: %s",
               path);
    if (rc != LISTS_CONVERT_UNREAD) why = LISTS_CONVERSION_FAILED;
    return {};
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Converted local domain file: %s -> %s", path, target.c_str());
  return target;
}

void lists_log_unread_file(const char *path, json_pull_error error) {
  logger_log(LOG_LEVEL_ERR, kLoader, "List file %s %s", path ? path : "(none)", json_pull_error_text(error));
}

void lists_log_unread_file(const char *path, file_lines_status status) {
  logger_log(LOG_LEVEL_ERR, kLoader, "List file %s %s", path ? path : "(none)",
             status == file_lines_status::no_memory ? "holds a line larger than the memory available" : "cannot be read");
}

int lists_append_cidr_file_lines(const char *path, function_ref<void(std::string_view)> entry) {
  if (!path || access(path, R_OK) != 0) return 0;
  int n = 0;
  const bool read = file_lines(path)([&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!lists_is_valid_cidr_line(line)) return;
    entry(line);
    ++n;
  });
  return read ? n : -1;
}

bool lists_ipv4_24_aggregator::reserve(size_t entries) {
  constexpr size_t kMinSlots = 64;
  const size_t slots = std::max(kMinSlots, 2 * entries);
  table_.clear();
  used_ = 0;
  if (!alloc_try_reserve(&table_, slots)) return false;
  table_.assign(slots, UINT32_MAX);  // a /24 key never reaches 2^24 and above
  return true;
}

bool lists_ipv4_24_aggregator::take(std::string_view entry, std::string_view &out) {
  out = entry;
  if (table_.empty()) return true;
  work_count(work_reader::aggregate24);
  count_reads(entry, 2);  // for its prefix, and for a colon
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    unsigned prefix = 0;
    const char *from = entry.data() + slash + 1;
    const auto parsed = std::from_chars(from, entry.data() + entry.size(), prefix);
    if (parsed.ec == std::errc() && parsed.ptr != from && prefix >= 1 && prefix <= 24) return true;
  }
  // The first three dotted numbers name the /24.
  unsigned octets[3] = {};
  const char *at = entry.data();
  const char *end = entry.data() + entry.size();
  for (unsigned &octet : octets) {
    const auto parsed = std::from_chars(at, end, octet);
    if (parsed.ec != std::errc() || parsed.ptr == at || parsed.ptr == end || *parsed.ptr != '.' || octet > 255)
      return false;
    at = parsed.ptr + 1;
  }
  if (entry.find(':') != std::string_view::npos || used_ * 2 >= table_.size()) return false;
  const uint32_t key = octets[0] * 65536 + octets[1] * 256 + octets[2];
  // The home slot comes from the process's keyed hash: a list's author
  // cannot order its networks so that they pile up in one run of slots.
  size_t slot = seeded_slot(seeded_hash(uint64_t{key}), table_.size());
  const size_t before = probes_;
  for (++probes_; table_[slot] != UINT32_MAX && table_[slot] != key; ++probes_) slot = (slot + 1) % table_.size();
  work_count(work_reader::aggregate24, probes_ - before);
  if (table_[slot] == key) return false;
  table_[slot] = key;
  ++used_;
  const int n = snprintf(network_, sizeof network_, "%u.%u.%u.0/24", octets[0], octets[1], octets[2]);
  out = std::string_view(network_, static_cast<size_t>(n));
  return true;
}
