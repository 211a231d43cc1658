// List line predicates and domain sorting (see list_validation.h).
#include "lists/list_validation.h"

#include <cstring>
#include <string>

#include "core/logger.h"
#include "core/utf8_text.h"

namespace {

constexpr size_t kQuotedEntryMax = 64;  // a skipped entry as the log quotes it

bool text_has_prefix(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void add_string(json_object *array, const char *text) { json_object_array_add(array, json_object_new_string(text)); }

}  // namespace

int lists_is_valid_cidr_line(const char *text) { return text ? lists_is_valid_cidr_line(std::string_view(text)) : 0; }

int lists_is_valid_cidr_line(std::string_view text) {
  if (text.empty() || text[0] == '#' || text[0] == ';') return 0;
  return lists_is_valid_ip_or_cidr(text);
}

int lists_line_kind(const char *text) { return text ? lists_line_kind(std::string_view(text)) : 0; }

int lists_line_kind(std::string_view text) {
  if (text.empty()) return 0;
  if (lists_is_valid_cidr_line(text)) return 2;
  return is_valid_hostname(text) ? 1 : 0;
}

int lists_text_has_prefix_at(const char *pos, const char *end, const char *pattern) {
  if (!pos || !end || !pattern || end < pos) return 0;
  size_t len = std::strlen(pattern);
  if (static_cast<size_t>(end - pos) < len) return 0;
  return std::memcmp(pos, pattern, len) == 0 ? 1 : 0;
}

int lists_text_line_contains(const char *pos, const char *end, const char *pattern) {
  if (!pos || !end || !pattern || end < pos) return 0;
  size_t len = std::strlen(pattern);
  for (const char *p = pos; p < end && *p != '\n'; ++p) {
    if (static_cast<size_t>(end - p) < len) return 0;
    if (std::memcmp(p, pattern, len) == 0) return 1;
  }
  return 0;
}

void lists_singbox_sort_domain_entry(const char *entry, json_object *domain_suffix, json_object *domain_regex,
                                     json_object *domain_keyword, json_object *domain) {
  if (!entry || !*entry) return;
  static const struct {
    const char *prefix;
    int key;
  } kPrefixes[] = {{"regexp:", 1}, {"keyword:", 2}, {"full:", 3}};
  json_object *targets[] = {domain_suffix, domain_regex, domain_keyword, domain};
  for (const auto &p : kPrefixes) {
    if (!text_has_prefix(entry, p.prefix)) continue;
    const char *rest = entry + std::strlen(p.prefix);
    if (*rest) add_string(targets[p.key], rest);
    return;
  }
  if (!is_valid_hostname(entry)) {
    logger_log(LOG_LEVEL_WARN, "lists_singbox", "Skipping invalid domain entry: %s", utf8_log_quote(entry, kQuotedEntryMax).c_str());
    return;
  }
  std::string ascii;
  if (has_non_ascii(entry) && idna_to_ascii(entry, ascii, 256) == 0) {
    add_string(domain_suffix, ascii.c_str());
    return;
  }
  add_string(domain_suffix, entry);
}

void lists_singbox_fill_domain_rule(json_object *rule, json_object *domain_suffix, json_object *domain_regex,
                                    json_object *domain_keyword, json_object *domain) {
  const char *keys[] = {"domain_suffix", "domain_regex", "domain_keyword", "domain"};
  json_object *arrays[] = {domain_suffix, domain_regex, domain_keyword, domain};
  for (int i = 0; i < 4; ++i) {
    if (!arrays[i]) continue;
    if (rule && json_object_array_length(arrays[i]) > 0)
      json_object_object_add(rule, keys[i], arrays[i]);
    else
      json_object_put(arrays[i]);
  }
}
