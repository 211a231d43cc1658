// The single-command half of the nftables access. No state between calls.
#include "firewall/nft_manager.h"

#include <cstring>

#include "core/logger.h"
#include "core/validators.h"
#include "firewall/nft_backend.h"

namespace {
constexpr const char *kModule = "nft_manager";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Asks for one object alone: 1 present, 0 absent, -1 cannot tell.
int probe(const nft_object &object, nft_object_info *info = nullptr) {
  std::string err;
  int r = nft_backend_current().get(object, info, &err);
  if (r < 0 && !err.empty())
    logger_log(LOG_LEVEL_DEBUG, "nft_wrapper", "Failed to query nft %s: %s", nft_object_text(object).c_str(), trimmed(err).c_str());
  return r;
}
}  // namespace

bool nft_name_is_valid(const char *name) {
  if (!name || !*name) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0]) && name[0] != '_') return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

int nft_wrapper_run(const char *command, std::string *out, size_t size) {
  if (out) out->clear();
  if (!command || !*command) return -1;
  int rc = nft_backend_current().run(command, out, nullptr);
  if (out && size > 0 && out->size() > size - 1) out->resize(size - 1);
  return rc == 0 ? 0 : -1;
}

int nft_list_ruleset_terse(std::string &out) {
  out.clear();
  return nft_backend_current().list_terse("list ruleset", &out, nullptr) == 0 ? 0 : -1;
}

int nft_exec(const char *command, std::string *out, size_t size) {
  logger_trace_enter(kModule, "nft_exec");
  if (!command) return logger_trace_exit(kModule, "nft_exec", -1);
  if (strncmp(command, "nft ", 4) == 0) command += 4;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing nft: %s", command);
  if (nft_wrapper_run(command, out, size) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "nft command returned non-zero: %s", command);
    return logger_trace_exit(kModule, "nft_exec", -1);
  }
  return logger_trace_exit(kModule, "nft_exec", 0);
}

int nft_wrapper_table_exists(const char *family, const char *table) {
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table)) return -1;
  return probe({nft_object_kind::table, family, table, ""});
}

uint64_t nft_table_identity(const char *table) {
  if (!nft_name_is_valid(table)) return 0;
  nft_object_info info;
  if (probe({nft_object_kind::table, "inet", table, ""}, &info) != 1) return 0;
  // Handles never repeat while the kernel runs; the use count moves with
  // every chain or set added or removed.
  uint64_t h = 1469598103934665603ull;
  for (uint64_t v : {info.handle, static_cast<uint64_t>(info.use)}) h = (h ^ v) * 1099511628211ull;
  return h == 0 ? 1 : h;
}

int nft_chain_exists(const char *family, const char *table, const char *chain) {
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table) || !nft_name_is_valid(chain)) return -1;
  return probe({nft_object_kind::chain, family, table, chain});
}

int nft_table_names_of(const char *family, const char *table, nft_table_names &out) {
  out = {};
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table)) return -1;
  std::string err;
  int r = nft_backend_current().table_names(family, table, out, &err);
  if (r < 0 && !err.empty())
    logger_log(LOG_LEVEL_DEBUG, "nft_wrapper", "Failed to list the names of nft table %s %s: %s", family, table, trimmed(err).c_str());
  return r;
}

int nft_chain_rules_of(const char *family, const char *table, const char *chain, std::string &out) {
  out.clear();
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table) || !nft_name_is_valid(chain)) return -1;
  std::string err;
  int r = nft_backend_current().chain_rules(family, table, chain, out, &err);
  if (r < 0 && !err.empty())
    logger_log(LOG_LEVEL_DEBUG, "nft_wrapper", "Failed to list the rules of nft chain %s %s %s: %s", family, table, chain,
               trimmed(err).c_str());
  return r;
}

int nft_table_exists(const char *table) {
  logger_trace_enter(kModule, "nft_table_exists");
  if (!table || !is_safe_name(table)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return logger_trace_exit(kModule, "nft_table_exists", -1);
  }
  return logger_trace_exit(kModule, "nft_table_exists", nft_wrapper_table_exists("inet", table));
}

// The chains are counted in the uncut listing: a cut one would undercount.
int nft_count_chains(const char *family, const char *table) {
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table)) return -1;
  std::string out;
  if (nft_wrapper_run((std::string("list chains ") + family).c_str(), &out, 0) != 0) return -1;
  std::string head = std::string("table ") + family + " " + table + " {";
  size_t start = out.find(head);
  if (start == std::string::npos) return 0;
  size_t end = out.find("\ntable ", start + head.size());
  if (end == std::string::npos) end = out.size();
  int count = 0;
  for (size_t p = out.find("chain ", start); p != std::string::npos && p < end; p = out.find("chain ", p + 6)) count++;
  return count;
}

int nft_list_table(const char *family, const char *table, std::string &out, size_t size) {
  out.clear();
  if (!nft_name_is_valid(family) || !nft_name_is_valid(table)) return -1;
  return nft_wrapper_run((std::string("list table ") + family + " " + table).c_str(), &out, size);
}

// The daemon's own sets may hold hundreds of thousands of elements, and a
// mark is set by rules only: the listing leaves set contents out.
int nft_count_foreign_mark_rules() {
  std::string out;
  if (nft_list_ruleset_terse(out) != 0) return -1;
  int count = 0;
  bool own = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.substr(0, 6) == "table ") own = line.find(NFT_TABLE) != std::string_view::npos;
    if (own) continue;
    if (line.find("meta mark set") != std::string_view::npos) count++;
  }
  return count;
}

int nft_delete_table() {
  logger_trace_enter(kModule, "nft_delete_table");
  if (!is_safe_name(NFT_TABLE)) return logger_trace_exit(kModule, "nft_delete_table", -1);
  std::string cmd = std::string("delete table inet ") + NFT_TABLE;
  if (nft_exec(cmd.c_str()) == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Deleted table %s %s", "inet", NFT_TABLE);
    return logger_trace_exit(kModule, "nft_delete_table", 0);
  }
  // Only a table known to be absent counts as deleted; a probe that cannot
  // tell is a failure.
  if (nft_wrapper_table_exists("inet", NFT_TABLE) == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Table %s %s already gone after failed delete", "inet", NFT_TABLE);
    return logger_trace_exit(kModule, "nft_delete_table", 0);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete table %s %s", "inet", NFT_TABLE);
  return logger_trace_exit(kModule, "nft_delete_table", -1);
}

namespace {
int set_command(const char *verb, const char *trace, const char *set, const char *done) {
  logger_trace_enter(kModule, trace);
  if (!set || !nft_name_is_valid(set)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return logger_trace_exit(kModule, trace, -1);
  }
  std::string cmd = std::string("nft ") + verb + " set inet " + NFT_TABLE + " " + set;
  if (nft_exec(cmd.c_str()) != 0) return logger_trace_exit(kModule, trace, -1);
  logger_log(LOG_LEVEL_INFO, kModule, done, set, NFT_TABLE);
  return logger_trace_exit(kModule, trace, 0);
}
}  // namespace

int nft_flush_set(const char *set) { return set_command("flush", "nft_flush_set", set, "Flushed set %s in table %s"); }

int nft_delete_set(const char *set) {
  return set_command("delete", "nft_delete_set", set, "Deleted set %s from table %s");
}
