// Rule sets walked token by token (see ruleset_walk.h).
#include "lists/ruleset_walk.h"

#include <cstring>
#include <string>

#include "core/logger.h"
#include "core/utf8_text.h"
#include "core/validators.h"
#include "lists/list_validation.h"
#include "platform/work_count.h"

namespace {

constexpr const char *kModule = "lists_singbox";
uint64_t depth_bit(int depth) { return uint64_t(1) << (depth - 1); }

// Which objects of a rule set being read are rules: the elements of its
// "rules" array and of the "rules" array of every logical rule. Every token
// read goes through it, a key through key() and any other through value().
class rule_tracker {
 public:
  // A key at `depth`: true when it is a member of a rule.
  bool key(int depth, std::string_view name) {
    const bool in_rule = depth >= 1 && (rule_objects_ & depth_bit(depth));
    rules_next_ = (depth == 1 || in_rule) && name == "rules";
    return in_rule;
  }
  // Any other token, with the depth the reader is at after it.
  void value(json_token t, int depth) {
    if (t == json_token::array_begin && rules_next_) {
      rules_arrays_ |= depth_bit(depth);
    } else if (t == json_token::object_begin && depth >= 2 && (rules_arrays_ & depth_bit(depth - 1))) {
      rule_objects_ |= depth_bit(depth);
    } else if (t == json_token::object_end || t == json_token::array_end) {
      rules_arrays_ &= ~depth_bit(depth + 1);
      rule_objects_ &= ~depth_bit(depth + 1);
    }
    rules_next_ = false;
  }

 private:
  uint64_t rules_arrays_ = 0;  // bit d: the array at depth d holds rules
  uint64_t rule_objects_ = 0;  // bit d: the object at depth d is a rule
  bool rules_next_ = false;    // the value that comes next holds rules
};

bool is_begin(json_token t) { return t == json_token::object_begin || t == json_token::array_begin; }

// Passes over the value just begun (nothing for a scalar).
bool skip_value(json_pull_reader &in, json_token t) { return !is_begin(t) || in.skip(); }

// Reads on until the reader is back at depth `outer`.
bool skip_to(json_pull_reader &in, int outer) {
  while (in.depth() > outer)
    if (in.next() == json_token::error) return false;
  return true;
}

bool is_ascii_name_key(std::string_view key) { return key == "domain" || key == "domain_suffix"; }

// The member names a checked copy keeps, as the key it writes them under.
const char *kept_key(std::string_view key, ruleset_keep keep) {
  static constexpr const char *kKeys[] = {"ip_cidr", "domain_suffix", "domain_regex", "domain_keyword", "domain"};
  const size_t n = keep == ruleset_keep::ranges ? 1 : std::size(kKeys);
  for (size_t i = 0; i < n; ++i)
    if (key == kKeys[i]) return kKeys[i];
  return nullptr;
}

// One walk of ruleset_check_entries.
class entry_check {
 public:
  entry_check(const char *source, ruleset_keep keep, ruleset_writer *out)
      : source_(source), in_(source), keep_(keep), out_(out) {}

  ruleset_check_result run() {
    json_token t = in_.next();
    if (t != json_token::object_begin) return fail();
    while ((t = in_.next()) == json_token::key) {
      const bool rules = in_.text() == "rules";
      const bool version = in_.text() == "version";
      t = in_.next();
      if (rules && t == json_token::array_begin) {
        if (!rules_array()) return finish();
        continue;
      }
      if (!version) r_.same = false;
      if (t == json_token::error || !skip_value(in_, t)) return fail();
    }
    if (t != json_token::object_end || in_.next() != json_token::end) return fail();
    return r_;
  }

 private:
  // A top value that is no object is refused like text that is no JSON.
  ruleset_check_result fail() {
    r_.error = in_.error() != json_pull_error::none ? in_.error() : json_pull_error::malformed;
    return r_;
  }
  // A stop before the end: a failure, or the first change a check without
  // a writer needs to see.
  ruleset_check_result finish() { return in_.error() != json_pull_error::none ? fail() : r_; }

  // False when the read ends here.
  bool rules_array() {
    for (;;) {
      json_token t = in_.next();
      if (t == json_token::array_end) return true;
      if (t == json_token::object_begin) {
        if (!rule()) return false;
        continue;
      }
      r_.same = false;
      if (t == json_token::error || !skip_value(in_, t)) return false;
    }
  }

  bool rule() {
    for (;;) {
      json_token t = in_.next();
      if (t == json_token::object_end) return true;
      if (t != json_token::key) return false;
      const char *key = kept_key(in_.text(), keep_);
      t = in_.next();
      if (key && t == json_token::array_begin) {
        if (!elements(key)) return false;
        continue;
      }
      r_.same = false;
      if (t == json_token::error || !skip_value(in_, t)) return false;
    }
  }

  bool elements(const char *key) {
    for (;;) {
      json_token t = in_.next();
      if (t == json_token::array_end) return true;
      if (t == json_token::string) {
        if (!entry(key, in_.text())) return false;
        continue;
      }
      if (t == json_token::error) return false;
      r_.same = false;
      if (std::strcmp(key, "ip_cidr") == 0) {
        ++r_.filtered;
        if (out_) logger_log(LOG_LEVEL_DEBUG, kModule, "Filtered invalid CIDR from %s: (null)", source_);
      }
      if (!skip_value(in_, t)) return false;
    }
  }

  // False stops the read: without a writer, at the first change.
  bool entry(const char *key, std::string_view text) {
    if (std::strcmp(key, "ip_cidr") == 0) {
      if (lists_is_valid_cidr_line(text)) {
        ++r_.ranges;
        if (out_) out_->add(key, text);
        return true;
      }
      r_.same = false;
      ++r_.filtered;
      if (out_)
        logger_log(LOG_LEVEL_DEBUG, kModule, "Filtered invalid CIDR from %s: %s", source_,
                   utf8_log_quote(text, 64).c_str());
      return out_ != nullptr;
    }
    std::string_view kept = text;
    const char *to = key;
    if (std::strcmp(key, "domain_suffix") == 0)
      to = lists_domain_entry_key(text, kept, ascii_, out_ != nullptr);
    else if (text.empty())
      to = nullptr;
    // An exact name is matched against the ASCII form a query carries.
    if (to && std::strcmp(to, "domain") == 0 && has_non_ascii(kept) && idna_to_ascii(kept, ascii_, 256) == 0) {
      kept = ascii_;
      ++r_.converted;
    }
    if (!to || std::strcmp(to, key) != 0 || kept != text) r_.same = false;
    if (to) {
      ++r_.names;
      if (out_ && std::strcmp(to, "domain_suffix") == 0)
        out_->add(to, kept);
      else if (out_)
        out_->add_text(to, kept);
    }
    return r_.same || out_;
  }

  const char *source_;
  json_pull_reader in_;
  ruleset_keep keep_;
  ruleset_writer *out_;
  ruleset_check_result r_;
  std::string ascii_;
};

}  // namespace

ruleset_copy_result ruleset_copy_idn(json_pull_reader &in, file_atomic_writer *out) {
  ruleset_copy_result r;
  rule_tracker rules;
  uint64_t filled = 0;  // bit d: the container at depth d holds a value already
  int names_depth = 0;  // the depth of the name array being read, 0 for none
  bool after_key = false;
  bool name_key = false;  // the last key names an array of names
  std::string ascii;
  auto put = [out](std::string_view text) {
    if (out) out->append(text);
  };
  // The comma before a value or key in the container at `depth`.
  auto separate = [&](int depth) {
    if (after_key || depth == 0) {
      after_key = false;
      return;
    }
    if (filled & depth_bit(depth)) put(",");
    filled |= depth_bit(depth);
  };
  for (;;) {
    const json_token t = in.next();
    const int depth = in.depth();
    if (t != json_token::key) rules.value(t, depth);
    switch (t) {
      case json_token::object_begin:
      case json_token::array_begin:
        if (t == json_token::array_begin && after_key && name_key) names_depth = depth;
        separate(depth - 1);
        filled &= ~depth_bit(depth);
        if (depth == 1) r.object = t == json_token::object_begin;
        put(t == json_token::object_begin ? "{" : "[");
        break;
      case json_token::object_end:
      case json_token::array_end:
        if (depth < names_depth) names_depth = 0;
        put(t == json_token::object_end ? "}" : "]");
        break;
      case json_token::key:
        separate(depth);
        if (depth == 1 && in.text() == "version") r.version_seen = true;
        name_key = rules.key(depth, in.text()) && is_ascii_name_key(in.text());
        if (out) ruleset_append_quoted(*out, in.text());
        put(":");
        after_key = true;
        break;
      case json_token::string: {
        separate(depth);
        std::string_view text = in.text();
        work_count(work_reader::list_converter, 2 * text.size() + 1);  // letters past ASCII, written
        if (depth == names_depth && has_non_ascii(text) && idna_to_ascii(text, ascii, 256) == 0) {
          text = ascii;
          ++r.converted;
        }
        if (out) ruleset_append_quoted(*out, text);
        break;
      }
      case json_token::number:
      case json_token::literal:
        separate(depth);
        put(in.text());
        break;
      case json_token::end: return r;
      case json_token::error: r.error = in.error(); return r;
    }
  }
}

ruleset_check_result ruleset_check_entries(const char *source, ruleset_keep keep, ruleset_writer *out) {
  return entry_check(source, keep, out).run();
}

ruleset_kinds ruleset_classify(const char *path) {
  static constexpr const char *kDomainKeys[] = {"domain", "domain_suffix", "domain_keyword", "domain_regex"};
  static constexpr const char *kIpKeys[] = {"ip_cidr", "ip_is_private", "ip_accept_any"};
  enum class member : uint8_t { other, domain, ip };
  auto member_of = [](std::string_view key) {
    for (const char *k : kDomainKeys)
      if (key == k) return member::domain;
    for (const char *k : kIpKeys)
      if (key == k) return member::ip;
    return member::other;
  };
  ruleset_kinds k;
  json_pull_reader in(path);
  rule_tracker rules;
  member m = member::other;  // the member of a rule whose value comes next
  for (;;) {
    const json_token t = in.next();
    const int depth = in.depth();
    if (t == json_token::end) return k;
    if (t == json_token::error) break;
    if (t == json_token::key) {
      m = rules.key(depth, in.text()) ? member_of(in.text()) : member::other;
      continue;
    }
    rules.value(t, depth);
    const member value_of = m;
    m = member::other;
    if (value_of == member::other) continue;
    // Something: a non-empty array or string, true, or any other value but
    // null and false.
    bool holds = true;
    if (t == json_token::string) {
      holds = !in.text().empty();
    } else if (t == json_token::literal) {
      holds = in.text() == "true";
    } else if (t == json_token::array_begin) {
      const json_token first = in.next();
      holds = first != json_token::array_end;
      if (first == json_token::error || !skip_to(in, depth - 1)) break;
    } else if (t == json_token::object_begin && !skip_to(in, depth - 1)) {
      break;
    }
    if (holds) (value_of == member::domain ? k.has_domain : k.has_ip) = true;
  }
  k.error = in.error();
  return k;
}
