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

#include <json-c/json.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

// The memory converting a body of the format takes besides the body: for a
// JSON list the parsed document (estimated from its values and objects as
// the JSON library holds them) and its output, for a text list the file
// buffer the rule set is written through; nothing for binary rule sets and
// AdGuard lists, which are written as they are or handed to the engine.
size_t lists_conversion_bytes(std::string_view body, int format);

// Converters: text in, rule-set file out (atomically). 0, or -1 when nothing
// usable was found or writing failed.
using lists_converter_fn = int (*)(const char *text, const char *path);
int lists_converter_domains_to_ruleset(const char *text, const char *path);
int lists_converter_cidrs_to_ruleset(const char *text, const char *path);
int lists_converter_mixed_to_ruleset(const char *text, const char *path);
int lists_convert_and_publish(const char *target, const char *text, lists_converter_fn converter);
int lists_publish_srs_bytes(const char *target, const char *bytes, size_t length);
// A JSON list (rule set, or grouped document) published as a rule set.
int lists_normalize_json_list(const char *target, const char *content, size_t length, const char *source_url,
                              const char *label);
// Rewrites the rule set (atomically) when it holds internationalised names.
void lists_converter_normalize_idn(const char *path);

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
// cannot be read, parsed in the memory the system can give, or has no rules.
int lists_write_count_from_ruleset(const char *json_path, const char *count_path);
// Counts blocking rules in AdGuard or hosts text ("||", "0.0.0.0", "127.0.0.1" lines).
int lists_count_adguard_rules(std::string_view text);
// Removes <tag>.json unless keep_json and <tag>.srs unless keep_srs.
void lists_ruleset_keep_form(const char *tag, bool keep_json, bool keep_srs);
void lists_remove_count_file(const char *tag);
// The number of rules the tag's count file holds; 0 when it is missing,
// unreadable or holds no count.
int lists_read_count_file(const char *tag);

// A user's local domain file as a rule-set path (its own .srs/.json, or a
// converted copy named after the tag); "" on failure. The user's file is
// never written.
std::string lists_resolve_local_domain_file(const char *path, const char *tag);

// Readers.
json_object *lists_converter_collect_json_strings(const char *json_text, const char *member);
int lists_append_json_list_strings(json_object *target, const char *path);
int lists_append_cidr_file_lines(json_object *target, const char *path);
int lists_collect_cidr_file_lines(json_object *target, const char *path, int *counter);
// IPv4 entries reduced to their /24 (prefixes 1..24 kept); consumes array.
json_object *lists_converter_aggregate_ipv4_24(json_object *array);
int lists_json_is_nonempty_array(json_object *value);
json_object *lists_json_copy_string_array(json_object *array);
int lists_json_member_is_set(json_object *object, const char *member);
