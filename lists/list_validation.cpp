// List line predicates and domain sorting (see list_validation.h).
#include "lists/list_validation.h"

#include <cstring>
#include <string>

#include "core/logger.h"
#include "core/utf8_text.h"

namespace {

constexpr size_t kQuotedEntryMax = 64;  // a skipped entry as the log quotes it
// The domain keys of a rule, in the order a rule holds them.
constexpr const char *kDomainKeys[] = {"domain_suffix", "domain_regex", "domain_keyword", "domain"};

// A refused string leaves the entry out rather than a null the engine refuses.
void add_string(json_object *array, std::string_view text) {
  json_object *item = array ? json_object_new_string_len(text.data(), static_cast<int>(text.size())) : nullptr;
  if (item && json_object_array_add(array, item) != 0) json_object_put(item);
}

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

const char *lists_domain_entry_key(std::string_view entry, std::string_view &text, std::string &ascii, bool warn) {
  static const struct {
    const char *prefix;
    const char *key;
  } kPrefixes[] = {{"regexp:", "domain_regex"}, {"keyword:", "domain_keyword"}, {"full:", "domain"}};
  for (const auto &p : kPrefixes) {
    const std::string_view prefix = p.prefix;
    if (entry.substr(0, prefix.size()) != prefix) continue;
    if (entry.size() == prefix.size()) return nullptr;
    text = entry.substr(prefix.size());
    return p.key;
  }
  if (!is_valid_hostname(entry)) {
    if (warn)
      logger_log(LOG_LEVEL_WARN, "lists_singbox", "Skipping invalid domain entry: %s",
                 utf8_log_quote(entry, kQuotedEntryMax).c_str());
    return nullptr;
  }
  // A host name is short: its ASCII form is too.
  text = has_non_ascii(entry) && idna_to_ascii(entry, ascii, 256) == 0 ? std::string_view(ascii) : entry;
  return "domain_suffix";
}

void lists_singbox_sort_domain_entry(const char *entry, json_object *domain_suffix, json_object *domain_regex,
                                     json_object *domain_keyword, json_object *domain) {
  if (!entry || !*entry) return;
  std::string_view text;
  std::string ascii;
  const char *key = lists_domain_entry_key(entry, text, ascii, true);
  if (!key) return;
  json_object *targets[] = {domain_suffix, domain_regex, domain_keyword, domain};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(key, kDomainKeys[i]) == 0) add_string(targets[i], text);
}

void lists_singbox_fill_domain_rule(json_object *rule, json_object *domain_suffix, json_object *domain_regex,
                                    json_object *domain_keyword, json_object *domain) {
  json_object *arrays[] = {domain_suffix, domain_regex, domain_keyword, domain};
  for (int i = 0; i < 4; ++i) {
    if (!arrays[i]) continue;
    if (rule && json_object_array_length(arrays[i]) > 0)
      json_object_object_add(rule, kDomainKeys[i], arrays[i]);
    else
      json_object_put(arrays[i]);
  }
}
