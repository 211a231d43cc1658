// The shapes lists come in (binary rule sets, JSON rule sets, grouped JSON,
// plain domain/range/mixed text, AdGuard filters), their conversion into
// engine rule-set files under /tmp/kestrelix/rulesets, the side files other
// units read (block counts, JSON sidecars of binary sets), and the readers
// that take entries back out of list files.
//
// Every file is published through a unique temporary file and one rename: a
// reader sees the old or the new complete file, and a failure leaves the
// previous one byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_lines.h"
#include "core/json_pull.h"
#include "platform/function_ref.h"

enum lists_format : int {
  LISTS_FORMAT_UNKNOWN = 0,
  LISTS_FORMAT_SRS = 1,
  LISTS_FORMAT_JSON = 2,
  LISTS_FORMAT_TEXT = 3,
  LISTS_FORMAT_ADGUARD = 4,
};

constexpr size_t LISTS_ADGUARD_MAX_BYTES = 20971520;  // 20 MiB

// /tmp/kestrelix/rulesets (through the environment seam).
std::string lists_rulesets_dir();
// "<rulesets>/<tag><ext>".
std::string lists_ruleset_file(const std::string &tag, const char *ext);
// Creates /tmp/kestrelix and its rulesets directory. 0 / -1.
int lists_loader_ensure_dirs();
// Atomic write of bytes (0644). 0 / -1 (ERR logged).
int lists_loader_write_file(const char *path, std::string_view data);

int lists_converter_detect_format(const char *content, size_t length);

// The memory converting a body of the format takes besides the body: the
// file buffer the rule set is written through (JSON and text lists are read
// a token or a line at a time); nothing for binary rule sets and AdGuard
// lists, which are written as they are or handed to the engine.
size_t lists_conversion_bytes(std::string_view body, int format);

// Converters: text in, rule-set file out (atomically). 0, or -1 when nothing
// usable was found or writing failed.
using lists_converter_fn = int (*)(const char *text, const char *path);
int lists_converter_domains_to_ruleset(const char *text, const char *path);
int lists_converter_cidrs_to_ruleset(const char *text, const char *path);
int lists_converter_mixed_to_ruleset(const char *text, const char *path);
int lists_convert_and_publish(const char *target, const char *text, lists_converter_fn converter);
// The same converters over a list file read a line at a time: 0; -1 when
// nothing usable was found or writing failed; LISTS_CONVERT_UNREAD when the
// file could not be read to its end (ERR logged).
enum lists_list_kind : uint8_t { LISTS_LIST_DOMAINS, LISTS_LIST_CIDRS, LISTS_LIST_MIXED };
constexpr int LISTS_CONVERT_UNREAD = -2;
int lists_convert_list_file(const char *source, const char *target, lists_list_kind kind);
int lists_publish_srs_bytes(const char *target, const char *bytes, size_t length);
// A JSON list (rule set, or grouped document) published as a rule set, read
// a token at a time: a rule set as sent unless names need their ASCII form.
int lists_normalize_json_list(const char *target, const char *content, size_t length, const char *source_url,
                              const char *label);

// AdGuard text to a binary rule set through the engine. 0 / -1.
int convert_adguard(const char *target_srs, const char *content, size_t length, const char *source_url,
                    const char *label);
// Where the conversion time-out comes from (the engine layer reads the
// setting); nothing installed: 60 s.
using lists_timeout_fn = int (*)();
void lists_install_adguard_timeout(lists_timeout_fn fn);
int lists_adguard_convert_timeout();

// The engine's rule-set decompiler (installed by the engine layer): writes
// the JSON form of srs_path to json_path. 0 / -1. Nothing installed: -1.
using lists_decompile_fn = std::function<int(const char *srs_path, const char *json_path)>;
void lists_install_decompiler(lists_decompile_fn fn);
int lists_publish_json_sidecar(const char *srs_path, const char *json_path);

int lists_write_count_file(const char *count_path, int count);
// The domain entries of a JSON rule set as its count file; -1 when the file
// cannot be read to its end or has no rules.
int lists_write_count_from_ruleset(const char *json_path, const char *count_path);
// Counts blocking rules in AdGuard or hosts text ("||", "0.0.0.0", "127.0.0.1" lines).
int lists_count_adguard_rules(std::string_view text);
// Removes <tag>.json unless keep_json and <tag>.srs unless keep_srs.
void lists_ruleset_keep_form(const char *tag, bool keep_json, bool keep_srs);
void lists_remove_count_file(const char *tag);
// The number of rules the tag's count file holds; 0 when it is missing,
// unreadable or holds no count.
int lists_read_count_file(const char *tag);

// The extension (from the last '.', "" for none) of a user's list file
// about to be resolved into a rule set, once the file is found readable
// (else ERR "Local file not found or not readable: %s" and none) and the
// rule-set directories exist.
std::optional<std::string> lists_local_file_extension(const char *path);
// What a list file does that no rule set could be made of.
constexpr const char *LISTS_CONVERSION_FAILED = "cannot be converted into a rule set";
// A user's local domain file as a rule-set path (its own .srs/.json, or a
// converted copy named after the tag); "" on failure, with what the file
// does in `failure` (when given). The user's file is never written.
std::string lists_resolve_local_domain_file(const char *path, const char *tag, const char **failure = nullptr);

// ERR "List file %s %s": a list file that could not be read to its end
// and why (module lists_loader).
void lists_log_unread_file(const char *path, json_pull_error error);
void lists_log_unread_file(const char *path, file_lines_status status);

// The valid range lines of a text list file (blank and '#' lines and text
// after '#' dropped) handed to `entry` as read: their number; 0 for a
// missing file; -1 when the file cannot be read to its end (ERR logged).
int lists_append_cidr_file_lines(const char *path, function_ref<void(std::string_view)> entry);

// The /24 reduction of IPv4 entries taken one at a time: a range with a
// prefix of 1 to 24 is kept as written, any other entry with three dotted
// numbers becomes "a.b.c.0/24" the first time that network is met, the rest
// (IPv6 included) is dropped.
class lists_ipv4_24_aggregator {
 public:
  // A table for the networks of `entries` entries; false when the memory
  // was refused, and every entry is then kept as written.
  bool reserve(size_t entries);
  // True with the text to keep in `out` (the entry, or a network held
  // until the next call); false to drop the entry.
  bool take(std::string_view entry, std::string_view &out);
  // Slots looked at so far: a few per network, whatever their order.
  size_t probes() const { return probes_; }

 private:
  std::vector<uint32_t> table_;
  size_t used_ = 0;
  size_t probes_ = 0;
  char network_[20];  // "255.255.255.0/24"
};
