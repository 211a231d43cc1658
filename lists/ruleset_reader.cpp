// Rule-set entries read one at a time (see ruleset_reader.h).
#include "lists/ruleset_reader.h"

#include <string>

#include "platform/fallible_alloc.h"

namespace {

// The strings of the array just opened, handed over under `key`; other
// values inside are passed over. False when the read ends (an error, or the
// callback stopped it).
bool array_entries(json_pull_reader &in, ruleset_entry_scope scope, const std::string &key, ruleset_entry_fn entry,
                   ruleset_read_result &r) {
  for (;;) {
    json_token t = in.next();
    switch (t) {
      case json_token::array_end: return true;
      case json_token::string:
        if (!entry(scope, key, in.text())) return r.stopped = true, false;
        break;
      case json_token::object_begin:
      case json_token::array_begin:
        if (!in.skip()) return false;
        break;
      case json_token::number:
      case json_token::literal: break;
      default: return false;
    }
  }
}

// The members of the object just opened; an array member's strings are
// entries of `scope` when `take` says so.
template <class Member>
bool object_members(json_pull_reader &in, std::string &key, ruleset_read_result &r, Member member) {
  for (;;) {
    json_token t = in.next();
    if (t == json_token::object_end) return true;
    if (t != json_token::key) return false;
    // A member name is short; a refusal here is a list the memory cannot read.
    if (!alloc_try_reserve(&key, in.text().size())) return false;
    key.assign(in.text());
    t = in.next();
    if (t == json_token::error) return false;
    if (!member(t)) return false;
    if (r.stopped) return false;
  }
}

ruleset_read_result read(json_pull_reader &in, unsigned scopes, ruleset_entry_fn entry) {
  ruleset_read_result r;
  std::string top_key, rule_key;
  auto rule_member = [&](json_token t) {
    if (t == json_token::array_begin && (scopes & RULESET_RULE_MEMBERS))
      return array_entries(in, RULESET_RULE_MEMBERS, rule_key, entry, r);
    return in.skip();
  };
  auto rules_array = [&] {
    for (;;) {
      json_token t = in.next();
      if (t == json_token::array_end) return true;
      if (t == json_token::object_begin) {
        if (!object_members(in, rule_key, r, rule_member)) return false;
      } else if (t == json_token::error || !in.skip()) {
        return false;
      }
    }
  };
  auto top_member = [&](json_token t) {
    if (t != json_token::array_begin) return in.skip();
    if (top_key == "rules") {
      r.rules_seen = true;
      return rules_array();
    }
    if (scopes & RULESET_TOP_ARRAYS) return array_entries(in, RULESET_TOP_ARRAYS, top_key, entry, r);
    return in.skip();
  };
  json_token t = in.next();
  r.top_object = t == json_token::object_begin;
  bool read_on = r.top_object ? object_members(in, top_key, r, top_member) : t != json_token::error && in.skip();
  if (r.stopped) return r;
  if (read_on && in.next() == json_token::end) return r;
  r.error = in.error() == json_pull_error::none ? json_pull_error::no_memory : in.error();
  return r;
}

}  // namespace

ruleset_read_result ruleset_read_entries(const char *path, unsigned scopes, ruleset_entry_fn entry) {
  json_pull_reader in(path);
  return read(in, scopes, entry);
}

ruleset_read_result ruleset_read_entries_text(std::string_view text, unsigned scopes, ruleset_entry_fn entry) {
  json_pull_reader in(text);
  return read(in, scopes, entry);
}
