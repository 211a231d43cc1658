// The cutover guard and Tailscale TPROXY groups: the guard's queued batch
// text and its removal by rule handle, and how listings of Tailscale's INPUT
// chain are judged. Both build text only (a batch that is never applied) and
// print nothing on standard output; a mismatch is told on standard error.
#include <cstdint>
#include <cstdio>
#include <string>

#include "firewall/nft_batch.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/nft_fw4_compat.h"
#include "firewall/nft_manager.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr int kGroupFailed = -1;

// The comments of the guard in the order they are queued: each rule is
// inserted at the head of its chain.
constexpr const char *kGuardCommentOrder[] = {
    "guard-transit\"", "guard-local6\"", "guard-local4\"", "guard-local\"", "guard-dnat\"", "guard-output\"",
};

bool guard_text_in_order(const std::string &text) {
  size_t at = 0;
  for (const char *comment : kGuardCommentOrder) {
    at = text.find(comment, at);
    if (at == std::string::npos) return false;
  }
  return text.find("insert rule inet kestrelix mangle ") != std::string::npos &&
         text.find("insert rule inet kestrelix mangle_output ") != std::string::npos &&
         text.find("flush chain") == std::string::npos;
}

// Queues the guard (or the deletes of a listing) into a batch that is never
// applied and gives its text; false when the batch cannot be made or the
// step refused.
template <class Queue>
bool batch_text(Queue queue, std::string &text, int *step_result) {
  text.clear();
  nft_batch_ptr batch = nft_batch_begin();
  if (!batch) return false;
  *step_result = queue(batch.get());
  // An empty batch reads back as an error: no command was queued.
  if (batch->command_count > 0 && nft_batch_read_text(batch.get(), text) != 0) text.clear();
  nft_batch_abort(std::move(batch));
  return true;
}

bool guard_rules_hold(bool localv4, bool localv6, size_t rules) {
  std::string text;
  int rc = -1;
  if (!batch_text([&](nft_batch *b) { return nft_cutover_guard_add_rules(b, NFT_TABLE, localv4, localv6); }, text,
                  &rc))
    return false;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  const bool local6 = text.find("guard-local6\"") != std::string::npos;
  const bool ok = rc == 0 && lines == rules && local6 == localv6 && (!localv4 || !localv6 || guard_text_in_order(text));
  if (!ok) fprintf(stderr, "cutover guard selftest generated:\n%s", text.c_str());
  return ok;
}

struct guard_listing_case {
  const char *name;
  const char *listing;
  int result;            // of nft_cutover_guard_queue_deletes
  const char *expected;  // the queued text, when it succeeds
};

constexpr guard_listing_case kGuardListings[] = {
    {"handle above 32 bits stays whole",
     "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\" # handle 4294967297\n"
     " counter return comment \"unrelated\" # handle 9\n}\n",
     0, "delete rule inet kestrelix mangle handle 4294967297\n"},
    {"no guard line queues nothing", "chain mangle {\n counter return comment \"unrelated\" # handle 9\n}\n", 0, ""},
    {"handle that is no number",
     "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\" # handle x1\n}\n", -1, nullptr},
    {"handle 0", "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\" # handle 0\n}\n", -1,
     nullptr},
    {"handle followed by another character",
     "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\" # handle 12x\n}\n", -1, nullptr},
    {"guard line without handle", "chain mangle {\n counter drop comment \"kestrelix-cutover-guard-transit\"\n}\n", -1,
     nullptr},
};

bool guard_listing_holds(const guard_listing_case &c) {
  std::string text;
  int rc = 0, deletes = 0;
  if (!batch_text(
          [&](nft_batch *b) { return nft_cutover_guard_queue_deletes(b, NFT_TABLE, "mangle", c.listing, &deletes); },
          text, &rc))
    return false;
  const bool ok = rc == c.result && (c.result != 0 || text == c.expected);
  if (!ok) fprintf(stderr, "cutover guard selftest generated:\n%s(%s: result %d)\n", text.c_str(), c.name, rc);
  return ok;
}

// --- Tailscale --------------------------------------------------------------

constexpr uint32_t kMark = 0x10000;

constexpr const char *kSectionRule =
    " iifname \"lo\" meta mark & 0x80000 == 0x80000 accept comment \"kestrelix-tailscale-tproxy-section\" # handle 12\n";
constexpr const char *kGlobalRule =
    " iifname \"lo\" meta mark & 0x10000 == 0x10000 accept comment \"kestrelix-tailscale-tproxy-global-00010000\" # "
    "handle 11\n";
constexpr const char *kOtherMarkRule =
    " iifname \"lo\" meta mark & 0x20000 == 0x20000 accept comment \"kestrelix-tailscale-tproxy-global-00020000\" # "
    "handle 11\n";
constexpr const char *kOtherMarkOldComment =
    " iifname \"lo\" meta mark & 0x20000 == 0x20000 accept comment \"kestrelix-tailscale-tproxy-global-00010000\" # "
    "handle 11\n";
constexpr const char *kJump = " jump ts-input # handle 10\n";

struct tailscale_case {
  const char *name;
  std::string body;  // the rule lines of chain INPUT
  bool section_marks;
  bool good;
};

std::string input_chain(const std::string &body) { return "chain INPUT {\n" + body + "}\n"; }

std::string cat(std::initializer_list<const char *> parts) {
  std::string s;
  for (const char *p : parts) s += p;
  return s;
}

bool tailscale_case_holds(const tailscale_case &c) {
  nft_tailscale_scan scan;
  nft_tailscale_scan_input(input_chain(c.body), kMark, scan);
  const bool ok = nft_tailscale_scan_ok(scan, c.section_marks) == c.good;
  if (!ok) fprintf(stderr, "tailscale tproxy selftest: %s judged %s\n", c.name, c.good ? "bad" : "good");
  return ok;
}

struct mark_line_case {
  const char *line;
  uint32_t mark;
  int matches;
};

constexpr mark_line_case kMarkLines[] = {
    {"iifname \"lo\" meta mark & 0x80000 == 0x80000 accept", 0x80000, 1},
    {"iifname \"lo\" meta mark & 0x80000 == 0x0 accept", 0x80000, 0},
    {"iifname \"lo\" meta mark & 0x10000 == 0x10000 accept", 0x80000, 0},
};

}  // namespace

int selftests_nft_cutover_guard() {
  bool ok = guard_rules_hold(true, true, 6);
  ok = guard_rules_hold(true, false, 5) && ok;
  for (const guard_listing_case &c : kGuardListings) ok = guard_listing_holds(c) && ok;
  return ok ? 0 : kGroupFailed;
}

int selftests_nft_tailscale_tproxy() {
  const tailscale_case cases[] = {
      {"section and global rule before the jump", cat({kSectionRule, kGlobalRule, kJump}), true, true},
      {"section rule present without section marks", cat({kSectionRule, kGlobalRule, kJump}), false, false},
      {"global rule before the jump", cat({kGlobalRule, kJump}), false, true},
      {"jump before the global rule", cat({kJump, kGlobalRule}), false, false},
      {"section rule missing", cat({kGlobalRule, kJump}), true, false},
      {"global rule for another mark", cat({kOtherMarkRule, kJump}), false, false},
      {"other mark under the current comment", cat({kOtherMarkOldComment, kJump}), false, false},
      {"global rule twice", cat({kGlobalRule, kGlobalRule, kJump}), false, false},
      {"no jump", cat({kGlobalRule}), false, false},
  };
  bool ok = true;
  for (const tailscale_case &c : cases) ok = tailscale_case_holds(c) && ok;
  for (const mark_line_case &c : kMarkLines) {
    if (nft_rule_line_matches_mark(c.line, c.mark) == c.matches) continue;
    fprintf(stderr, "tailscale tproxy selftest: mark 0x%x on \"%s\" misjudged\n", c.mark, c.line);
    ok = false;
  }
  return ok ? 0 : kGroupFailed;
}
