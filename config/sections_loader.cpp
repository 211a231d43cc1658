#include "config/sections_loader.h"

#include <curl/curl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/config_loader.h"
#include "config/section_option_read.h"
#include "config/section_parser.h"
#include "config/sections_dedup.h"
#include "config/sections_options.h"
#include "core/daemon_state.h"
#include "core/device_identity.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "platform/unique_texts.h"
#include "platform/uci_context.h"

namespace {

constexpr const char *kModule = "sections_loader";
constexpr const char *kPackage = "kestrelix";
constexpr size_t kMaxServerSections = 32;
constexpr size_t kMaxHeaderName = 63;
// Server sections become UCI sections of their own name.
constexpr size_t kMaxSectionName = 32;
constexpr size_t kMaxOptionName = 63;
constexpr size_t kMaxMultilineValue = 4095;
// What a section's reader reads back of one option (a list's values joined
// by newlines): a reply that would commit more is refused whole, before the
// flash holds what no load can read.
constexpr size_t kMaxReadBack = SECTION_LIST_BUFFER - 1;
// The community lists a user added to a server section that a load carries
// over, and their longest name.
constexpr size_t kMaxUserAdded = 64;
constexpr size_t kMaxUserAddedName = 63;
constexpr size_t kMaxUrl = 511;
constexpr int kAttempts = 2;
constexpr int kRetryDelayS = 5;

// Options the user owns: never taken from the server.
constexpr const char *kUserPreserve[] = {
    "fully_routed_ips", "source_interface", "user_domain_list_type", "user_domains", "user_domains_text",
    "user_subnet_list_type", "user_subnets", "user_subnets_text", "disable_fakeip", "ipv6_enabled",
    "per_section_tproxy", "no_sniff", "enable_mixed_proxy", "mixed_port", "enable_user_lists",
    "user_domain_lists", "user_subnet_lists", "user_lists", "enable_exclusions", "excluded_domains_text",
    "excluded_ips_text", "excluded_source_ips", "list_source_ips", "subscription_extra_proxy_links_enabled",
    "subscription_extra_proxy_links"};

// Options the server owns: cleared on a pre-existing section before its new values land.
constexpr const char *kServerFields[] = {
    "community_lists", "server_community_lists", "connection_type", "proxy_config_type", "interface",
    "outbound_json", "subscription_url", "subscription_ua", "server", "server_port", "dns_type", "dns_server",
    "bootstrap_dns_type", "bootstrap_dns_server", "force_enabled", "force_disable_fakeip", "chain_type",
    "chain_proxy_type", "chain_proxy", "chain_outbound_json", "chain_interface"};

// The probes the higher layers install at start-up; constant-initialised
// and trivially destroyed, so a worker may read them at any time.
struct loader_probes {
  std::atomic<sections_loader_package_probe> package{nullptr};
  std::atomic<sections_loader_warp_probe> warp{nullptr};
};
constinit loader_probes g_probes;

bool warp_configured() {
  sections_loader_warp_probe probe = g_probes.warp.load();
  return probe && probe() == 1;
}

bool package_installed(const char *package) {
  sections_loader_package_probe probe = g_probes.package.load();
  return probe && probe(package) == 1;
}

template <size_t N>
bool in_table(const char *const (&table)[N], std::string_view name) {
  return std::any_of(std::begin(table), std::end(table), [&](const char *entry) { return name == entry; });
}

// The filter is the caller's few template names, not outside input.
bool in_filter(const std::vector<std::string> *filter, const std::string &name) {
  return !filter || std::find(filter->begin(), filter->end(), name) != filter->end();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The reply's lines, trimmed, blank ones passed over: views into the reply,
// which is held once.
class reply_lines {
 public:
  explicit reply_lines(std::string_view reply) : rest_(reply) {}

  bool next(std::string_view &line) {
    while (!done_) {
      const size_t nl = rest_.find('\n');
      line = rest_.substr(0, nl);
      if (nl == std::string_view::npos)
        done_ = true;
      else
        rest_.remove_prefix(nl + 1);
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos) continue;
      line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// ---------------------------------------------------------------- the reply's names

// Names of the `config section` headers of a reply (names cut to 63
// characters, at most 32, repeats kept), restricted to the filter.
std::vector<std::string> reply_names(const std::string &reply, const std::vector<std::string> *filter) {
  std::vector<std::string> names;
  static const std::string kHeader = "config section";
  for (size_t pos = reply.find(kHeader); pos != std::string::npos && names.size() < kMaxServerSections;
       pos = reply.find(kHeader, pos)) {
    pos += kHeader.size();
    while (pos < reply.size() && is_blank(reply[pos])) pos++;
    std::string name;
    if (pos < reply.size() && (reply[pos] == '\'' || reply[pos] == '"')) {
      size_t close = reply.find(reply[pos], pos + 1);
      size_t stop = close == std::string::npos ? reply.size() : close;
      name = reply.substr(pos + 1, std::min(stop - pos - 1, kMaxHeaderName));
    } else {
      size_t stop = reply.find_first_of(" \t\n", pos);
      name = reply.substr(pos, std::min((stop == std::string::npos ? reply.size() : stop) - pos, kMaxHeaderName));
    }
    if (!name.empty() && in_filter(filter, name)) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------- parse and save

// The quoted name after a header keyword, or false when it is not quoted.
bool quoted_name(std::string_view line, size_t pos, std::string &out) {
  while (pos < line.size() && is_blank(line[pos])) pos++;
  if (pos >= line.size() || (line[pos] != '\'' && line[pos] != '"')) return false;
  size_t close = line.find(line[pos], pos + 1);
  if (close == std::string_view::npos) return false;
  out = line.substr(pos + 1, std::min(close - pos - 1, kMaxHeaderName));
  return true;
}

struct buffered_option {
  std::string name;
  std::string value;
  bool is_list = false;
};

struct open_section {
  bool open = false;
  bool skipped = false;
  bool existed = false;
  // False when the user added more community lists than a load carries over.
  bool keeps_user_lists = true;
  std::string name;
  std::string enabled;
  unique_texts user_added_lists;
  std::vector<buffered_option> buffer;
  // What each option the server sent takes read back.
  struct read_back {
    size_t bytes = 0;
    bool list = false;  // a list with a value, which a list value joins
  };
  unique_texts sent;
  std::vector<read_back> sent_sizes;
};

// The buffered value of an option the server sent, else the UCI one.
std::string option_value(const open_section &s, const char *option) {
  for (auto it = s.buffer.rbegin(); it != s.buffer.rend(); ++it)
    if (!it->is_list && it->name == option) return it->value;
  std::string value;
  if (std::string(option) == "connection_type")
    sections_loader_get_connection_type(s.name.c_str(), value);
  else
    value = sections_read_value(s.name.c_str(), option);
  return value;
}

bool dependencies_present(const open_section &s) {
  std::string type = option_value(s, "proxy_config_type");
  if (!sections_loader_helper_available(s.name.c_str(), type.c_str())) return false;
  if (option_value(s, "connection_type") != "vpn") return true;
  std::string iface = option_value(s, "interface");
  if (iface.empty()) return true;
  if (!is_valid_interface_name(iface.c_str())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: skipped - interface %s is invalid", s.name.c_str(), iface.c_str());
    return false;
  }
  if (if_nametoindex(iface.c_str()) == 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Section %s: interface %s is not present at load time, keeping section enabled",
               s.name.c_str(), iface.c_str());
  return true;
}

// False when the memory for the names written was refused.
bool write_buffer(const open_section &s) {
  const char *name = s.name.c_str();
  for (const char *field : kServerFields) kx_uci_delete(kPackage, name, field);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Cleared server fields for section: %s", name);
  // An option the server sends replaces what the section held, so a list is
  // never appended to its own previous copy.
  unique_texts cleared;
  for (const buffered_option &entry : s.buffer) {
    if (!cleared.contains(entry.name)) {
      if (cleared.add(entry.name) == unique_texts::NOT_FOUND) return false;
      kx_uci_delete(kPackage, name, entry.name.c_str());
    }
    if (entry.is_list)
      kx_uci_add_list(kPackage, name, entry.name.c_str(), entry.value.c_str());
    else
      kx_uci_set(kPackage, name, entry.name.c_str(), entry.value.c_str());
  }
  return true;
}

// False when the memory for the server's lists was refused.
bool restore_user_choices(const open_section &s) {
  const char *name = s.name.c_str();
  const std::vector<std::string> server_lists = sections_read_values(name, "community_lists");
  sections_replace_list(name, "server_community_lists", server_lists);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: saved %d server community lists as baseline", name,
             static_cast<int>(server_lists.size()));
  if (!s.user_added_lists.empty()) {
    unique_texts server;
    for (const std::string &list : server_lists)
      if (server.add(list) == unique_texts::NOT_FOUND) return false;
    for (const std::string &list : s.user_added_lists.texts()) {
      if (server.contains(list)) continue;
      kx_uci_add_list(kPackage, name, "community_lists", list.c_str());
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: restored user community list: %s", name, list.c_str());
    }
  }
  if (!s.enabled.empty()) {
    kx_uci_set(kPackage, name, "enabled", s.enabled.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Force-restored enabled=%s for section %s", s.enabled.c_str(), name);
  }
  return true;
}

// The user's community lists of a section that its server baseline does
// not hold, each once. False when the memory for them was refused.
bool collect_user_added(open_section &s) {
  const char *n = s.name.c_str();
  unique_texts baseline;
  for (const std::string &list : sections_read_values(n, "server_community_lists"))
    if (baseline.add(list) == unique_texts::NOT_FOUND) return false;
  for (const std::string &list : sections_read_values(n, "community_lists")) {
    if (baseline.contains(list) || s.user_added_lists.contains(list)) continue;
    if (s.user_added_lists.size() == kMaxUserAdded || list.size() > kMaxUserAddedName) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Section %s: more than %zu user-added community lists, or one longer than %zu characters: "
                 "left as it is",
                 n, kMaxUserAdded, kMaxUserAddedName);
      s.keeps_user_lists = false;
      return true;
    }
    if (s.user_added_lists.add(list) == unique_texts::NOT_FOUND) return false;
  }
  if (s.user_added_lists.empty()) return true;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %d user-added community lists to preserve", n,
             static_cast<int>(s.user_added_lists.size()));
  for (const std::string &list : s.user_added_lists.texts())
    logger_log(LOG_LEVEL_DEBUG, kModule, "  user-added: %s", list.c_str());
  return true;
}

// One reply merged into the staged changes, line by line. A reply that
// cannot be merged whole (memory refused, an option longer than its reader
// reads back) is refused: the caller discards every staged change.
class reply_merge {
 public:
  reply_merge(const std::vector<std::string> *filter, const unique_texts &listed) : filter_(filter), listed_(listed) {}

  // The number of accepted sections minus the new sections deleted again,
  // or -1 when the reply is refused (`refusal` names why; empty: memory).
  int run(const std::string &reply);
  const std::string &refusal() const { return refusal_; }

 private:
  void header(std::string_view line);
  void open_next(const std::string &name);
  void finalize();
  // An option line; a multi-line value takes the lines after it from
  // `lines` too.
  void option_line(std::string_view line, bool is_list, reply_lines &lines);
  void save(const std::string &name, std::string value, bool is_list, bool multiline);
  bool sent(const std::string &option, size_t bytes, bool is_list);
  void refuse(std::string why);
  void refuse_memory();

  const std::vector<std::string> *filter_;
  const unique_texts &listed_;
  open_section current_;
  int accepted_ = 0;
  int deleted_ = 0;
  int past_limit_ = 0;
  bool refused_ = false;
  std::string refusal_;
};

void reply_merge::refuse(std::string why) {
  if (refused_) return;
  refused_ = true;
  refusal_ = std::move(why);
}

void reply_merge::refuse_memory() { refuse(""); }

// Counts what an option of the open section takes read back: a plain value
// replaces what the option held, a list value adds itself and a newline.
// False (the reply refused) past what the section's reader reads back.
bool reply_merge::sent(const std::string &option, size_t bytes, bool is_list) {
  const size_t before = current_.sent.size();
  const uint32_t at = current_.sent.add(option);
  if (at == unique_texts::NOT_FOUND) {
    refuse_memory();
    return false;
  }
  if (current_.sent.size() > before) current_.sent_sizes.emplace_back();
  open_section::read_back &held = current_.sent_sizes[at];
  held.bytes = is_list && (held.list || held.bytes) ? held.bytes + 1 + bytes : bytes;
  held.list = is_list;
  if (held.bytes <= kMaxReadBack) return true;
  char why[256];
  snprintf(why, sizeof why, "Server section %s: %s %s is longer than the %zu bytes a section reads back",
           current_.name.c_str(), is_list ? "list" : "option", option.c_str(), kMaxReadBack);
  refuse(why);
  return false;
}

void reply_merge::finalize() {
  open_section &s = current_;
  if (!s.open || s.skipped) {
    s = open_section{};
    return;
  }
  if (!s.keeps_user_lists || !dependencies_present(s)) {
    if (!s.existed) {
      kx_uci_delete(kPackage, s.name.c_str(), nullptr);
      deleted_++;
    } else {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Section %s: dependency/type/name check failed but section pre-existed, skipping", s.name.c_str());
    }
    s = open_section{};
    return;
  }
  // The lists the user added come back beside the server's.
  size_t restored = 0;
  for (const std::string &list : s.user_added_lists.texts()) restored += list.size() + 1;
  if (restored && !sent("community_lists", restored - 1, true)) return;
  if ((s.existed && !write_buffer(s)) || !restore_user_choices(s)) refuse_memory();
  s = open_section{};
}

void reply_merge::open_next(const std::string &name) {
  open_section &s = current_;
  s.open = true;
  s.name = name;
  if (name.size() > kMaxSectionName || !kx_uci_valid_name(name.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Skipping server section with an invalid name");
    s.skipped = true;
    return;
  }
  if (!in_filter(filter_, name)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping server section %s: not in name filter", name.c_str());
    s.skipped = true;
    return;
  }
  // Only the sections the load looks at for changes are taken.
  if (!listed_.contains(name)) {
    past_limit_++;
    s.skipped = true;
    return;
  }
  if ((name == "awg10" && kx_uci_get_bool(kPackage, "auto_config", "awg10_suppressed", 0) == 1) ||
      (name == "opera" && kx_uci_get_bool(kPackage, "auto_config", "opera_suppressed", 0) == 1)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping server section %s: auto-template suppression is enabled",
               name.c_str());
    s.skipped = true;
    return;
  }
  const char *n = name.c_str();
  s.enabled = sections_read_value(n, "enabled");
  if (!collect_user_added(s)) return refuse_memory();
  accepted_++;
  s.existed = kx_uci_exists(kPackage, n, nullptr) == 1;
  if (s.existed) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Updating existing section: %s", n);
  } else {
    kx_uci_set(kPackage, n, nullptr, "section");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Creating new section: %s", n);
  }
}

void reply_merge::header(std::string_view line) {
  finalize();
  std::string name;
  constexpr std::string_view keyword = "config section";
  if (!refused_ && line.starts_with(keyword) && quoted_name(line, keyword.size(), name))
    open_next(name);
}

// "option NAME VALUE" / "list NAME VALUE": the name and the rest after it.
bool split_keyword_line(std::string_view line, size_t keyword_len, std::string &name, std::string_view &rest) {
  size_t pos = keyword_len;
  if (pos >= line.size() || !is_blank(line[pos])) return false;
  while (pos < line.size() && is_blank(line[pos])) pos++;
  size_t end = pos;
  while (end < line.size() && !is_blank(line[end])) end++;
  name = line.substr(pos, end - pos);
  if ((name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front()))
    name = name.substr(1, name.size() - 2);
  while (end < line.size() && is_blank(line[end])) end++;
  rest = line.substr(end);
  return !name.empty();
}

void reply_merge::option_line(std::string_view line, bool is_list, reply_lines &lines) {
  std::string name;
  std::string_view rest;
  if (!split_keyword_line(line, is_list ? 4 : 6, name, rest)) return;
  const char *section = current_.name.c_str();
  if (in_table(kUserPreserve, name)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, is_list ? "Skipped server list %s.%s (user-preserve field)"
                                                 : "Skipped server option %s.%s (user-preserve field)",
               section, name.c_str());
    return;
  }
  // Only options a routing section can hold: the parser's, and the
  // server-owned ones the loader itself keeps.
  if (name.size() > kMaxOptionName || (!section_option_known(name.c_str()) && !in_table(kServerFields, name))) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipped server option %s (unknown option name)", section);
    return;
  }
  if (rest.empty() || (rest[0] != '\'' && rest[0] != '"')) return;
  const char quote = rest[0];
  const size_t close = rest.rfind(quote);
  if (close > 0) {
    save(name, std::string(rest.substr(1, close - 1)), is_list, false);
    return;
  }
  if (quote != '\'' || is_list) return;
  // A multi-line value: the lines up to one that holds a quote, at most
  // kMaxMultilineValue bytes of them.
  std::string value(rest.substr(1));
  for (std::string_view next; lines.next(next);) {
    const size_t q = next.rfind('\'');
    const std::string_view piece = next.substr(0, q);
    if (value.size() + 1 + piece.size() <= kMaxMultilineValue) value.append("\n").append(piece);
    if (q != std::string_view::npos) break;
  }
  save(name, std::move(value), false, true);
}

void reply_merge::save(const std::string &name, std::string value, bool is_list, bool multiline) {
  if (!sent(name, value.size(), is_list)) return;
  if (current_.existed) {
    current_.buffer.push_back({name, std::move(value), is_list});
    return;
  }
  const char *section = current_.name.c_str();
  std::string shown = kx_redact_url(value);
  if (is_list) {
    kx_uci_add_list(kPackage, section, name.c_str(), value.c_str());
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added list %s.%s = %s", section, name.c_str(), shown.c_str());
  } else {
    kx_uci_set(kPackage, section, name.c_str(), value.c_str());
    if (multiline)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Set multiline %s.%s", section, name.c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "Set option %s.%s = %s", section, name.c_str(), shown.c_str());
  }
}

int reply_merge::run(const std::string &reply) {
  reply_lines lines(reply);
  for (std::string_view line; !refused_ && lines.next(line);) {
    if (line[0] == '#') continue;
    if (line.starts_with("config")) {
      header(line);
      continue;
    }
    const bool is_list = line.starts_with("list");
    if (!is_list && !line.starts_with("option")) continue;
    if (current_.open && !current_.skipped) option_line(line, is_list, lines);
  }
  if (!refused_) finalize();
  if (refused_) return -1;
  if (past_limit_ > 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Skipped %d server section(s) past the first %zu of the reply", past_limit_,
               kMaxServerSections);
  return accepted_ - deleted_;
}

}  // namespace

void sections_loader_set_package_probe(sections_loader_package_probe probe) { g_probes.package.store(probe); }
void sections_loader_set_warp_probe(sections_loader_warp_probe probe) { g_probes.warp.store(probe); }

std::string sections_loader_check_engine_path(const char *option, const char *def) {
  std::string path = config_get_engine_path(option, def);
  if (!is_shell_safe(path.c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule, "Invalid engine.%s path '%s', using default %s", option, path.c_str(), def);
    return def;
  }
  return path;
}

bool sections_loader_helper_available(const char *section, const char *type) {
  if (!type) return true;
  std::string t = type;
  if (t == "opera") {
    if (package_installed("opera-proxy")) return true;
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: skipped - opera-proxy not installed", section);
    return false;
  }
  struct helper {
    const char *type, *option, *def, *message;
  };
  static const helper helpers[] = {
      {"xray", "xray_path", "/usr/bin/xray", "Section %s: skipped - xray not installed at %s"},
      {"trusttunnel", "trusttunnel_path", "/usr/bin/trusttunnel_client",
       "Section %s: skipped \xe2\x80\x94 trusttunnel_client not installed at %s"},
      {"openflux", "openflux_path", "/usr/bin/universal-bypass-tool",
       "Section %s: skipped - OpenFlux client not installed at %s"},
      {"naive", "naive_path", "/usr/bin/naive", "Section %s: skipped - naive not installed at %s"},
      {"fptn", nullptr, "/usr/bin/fptn-client-cli", "Section %s: skipped - FPTN not installed at %s"},
  };
  for (const helper &h : helpers) {
    if (t != h.type) continue;
    std::string path = h.option ? sections_loader_check_engine_path(h.option, h.def) : std::string(h.def);
    if (access(env_path(path.c_str()).c_str(), X_OK) == 0) return true;
    logger_log(LOG_LEVEL_ERR, kModule, h.message, section, path.c_str());
    return false;
  }
  return true;
}

namespace {

// ---------------------------------------------------------------- the load

struct snapshot_entry {
  std::string name;
  bool existed = false;
  uint32_t crc = 0;
};

uint32_t staged_crc(const char *section) {
  uci_context *ctx = kx_uci_get_context();
  if (!ctx) return 0;
  return kx_uci_section_crc_ctx(ctx, uci_find_package(*ctx, kPackage), section, nullptr, 0);
}

int fail_with(sections_load_result_t &result, int code, const char *message) {
  result.message = message;
  logger_log(LOG_LEVEL_ERR, kModule, "%s", message);
  return code;
}

// Whether each listed section exists and its committed CRC, before the merge.
std::vector<snapshot_entry> take_snapshot(const std::vector<std::string> &names) {
  std::vector<snapshot_entry> snapshot;
  for (const std::string &name : names) {
    snapshot_entry entry;
    entry.name = name;
    entry.existed = kx_uci_exists(kPackage, name.c_str(), nullptr) == 1;
    if (entry.existed) entry.crc = kx_uci_settings_crc(name.c_str());
    snapshot.push_back(entry);
  }
  return snapshot;
}

int changed_sections(const std::vector<snapshot_entry> &snapshot) {
  int changed = 0;
  for (const snapshot_entry &entry : snapshot) {
    bool exists = kx_uci_exists(kPackage, entry.name.c_str(), nullptr) == 1;
    if (exists != entry.existed || (exists && staged_crc(entry.name.c_str()) != entry.crc)) changed++;
  }
  return changed;
}

void report_outcome(sections_load_result_t &result, int accepted, int changed) {
  result.changed = changed;
  if (accepted == 0) {
    result.message = "No sections found in server response";
    logger_log(LOG_LEVEL_WARN, kModule, "%s", result.message.c_str());
  } else if (changed > 0) {
    printf("Successfully loaded %d changed routing section(s)\n", changed);
    fflush(stdout);
  } else {
    result.message = "Server sections processed, UCI unchanged";
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s", result.message.c_str());
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Loaded %d changed sections from server", changed);
}

}  // namespace

int sections_loader_apply_reply(sections_load_result_t &result, const std::string &reply,
                                const std::vector<std::string> *filter) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Received %zu bytes from server", reply.size());
  const std::vector<std::string> names = reply_names(reply, filter);
  const std::vector<snapshot_entry> snapshot = take_snapshot(names);
  unique_texts listed;
  for (const std::string &name : names)
    if (listed.add(name) == unique_texts::NOT_FOUND) return fail_with(result, -3, "Memory allocation failed");
  reply_merge merge(filter, listed);
  const int accepted = merge.run(reply);
  if (accepted < 0) {
    kx_uci_discard(kPackage);
    if (!merge.refusal().empty()) return fail_with(result, -3, merge.refusal().c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to allocate memory");
    result.message = "Memory allocation failed";
    return -3;
  }
  if (accepted > 0 && !names.empty()) {
    sections_dedup_against_user_sections(listed, names);
    sections_dedup_between_server_sections(names);
  }
  const int changed = changed_sections(snapshot);
  if (changed == 0) {
    kx_uci_discard(kPackage);
  } else {
    if (kx_uci_commit(kPackage) != 0) {
      kx_uci_discard(kPackage);
      return fail_with(result, -1, "Failed to commit routing sections");
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Committed %d changed section(s) to UCI", changed);
  }
  report_outcome(result, accepted, changed);
  return 0;
}

namespace {

struct fetch_state {
  std::string device_id, signature;
  http_response_t response;
  int http_status = 0;
};

long sections_fetch(const http_fetch_ctx_t &ctx, fetch_state &state, http_fetch_result_t &result) {
  std::string url;
  state.response = http_response_t{};
  auto fail = [&](int status, bool network) {
    if (result.status == 0) result.status = status;
    result.network_failure = network;
    state.http_status = status;
    return -1L;
  };
  if (api_url_build("sections", ctx.use_fallback_api, url) != 0) return fail(-3, false);
  url += "?mac=" + state.device_id + "&gen=" + state.signature;
  // Sections carry credentials: they are taken over TLS only.
  if (url.size() > kMaxUrl || !url.starts_with("https://")) return fail(-3, false);
  http_request_ptr request = http_request_create(url.c_str(), "GET");
  if (!request) return fail(-1, false);
  http_request_set_timeouts(request.get(), 10, 30);
  request->no_stale_fallback = true;
  request->fetch_ctx = &ctx;
  request->label = "sections loader";
  if (!ctx.proxy.empty()) request->transport_proxy = ctx.proxy;
  int rc = http_perform(request.get(), &state.response);
  if (rc == 0 && state.response.http_code == 200) {
    result.status = 0;
    return 0;
  }
  if (state.response.curl_code == CURLE_COULDNT_RESOLVE_HOST) dns_report_resolution_failure("sections loader");
  return fail(rc != 0 ? rc : -1, http_failure_is_network(rc, state.response.curl_code));
}

bool wait_for_retry() {
  for (int s = 0; s < kRetryDelayS; s++) {
    if (daemon_shutdown_requested.load()) return false;
    env_sleep_ms(1000);
  }
  return !daemon_shutdown_requested.load();
}

}  // namespace

int sections_loader_load_from_server(sections_load_result_t &result, const std::vector<std::string> *filter) {
  result = sections_load_result_t{};
  char mac[32] = "";
  fetch_state state;
  if (!device_mac(mac, sizeof mac) || !mac[0]) {
    result.message = "Device identification failed";
    return -4;
  }
  state.device_id = mac;
  if (api_request_signature((state.device_id + "|sections").c_str(), state.signature) != 0)
    return fail_with(result, -1, "Failed to generate hash");
  printf("Fetching routing sections from server...\n");
  fflush(stdout);

  const auto callback = [&state](const http_fetch_ctx_t &ctx, http_fetch_result_t &r) {
    return sections_fetch(ctx, state, r);
  };
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    http_fetch_result_t fetch;
    int rc = http_fallback_run("sections loader", false, nullptr, nullptr, callback, &fetch);
    char message[256];
    int code;
    if (rc != 0) {
      snprintf(message, sizeof message, "HTTP request failed (status: %d, code: %ld, curl: %ld)", fetch.status,
               state.response.http_code, static_cast<long>(state.response.curl_code));
      code = 254;
    } else if (state.response.body.empty()) {
      snprintf(message, sizeof message, "Empty response from server");
      code = 253;
    } else {
      break;
    }
    result.message = message;
    if (attempt == kAttempts) return fail_with(result, code, message);
    logger_log(LOG_LEVEL_WARN, kModule, "Sections load attempt %d/%d failed: %s; retrying in %d sec", attempt,
               kAttempts, message, kRetryDelayS);
    if (!wait_for_retry()) return code;
  }
  return sections_loader_apply_reply(result, state.response.body, filter);
}

namespace {

// Loads the template sections named by the two flags; 0 with a DEBUG
// message when neither is set.
int load_templates(sections_load_result_t &result, bool awg10, bool opera, const char *none_message,
                   const char *filter_log) {
  if (!awg10 && !opera) {
    result = sections_load_result_t{};
    result.message = none_message;
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s", none_message);
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, filter_log, awg10 ? 1 : 0, opera ? 1 : 0);
  std::vector<std::string> filter;
  if (awg10) filter.emplace_back("awg10");
  if (opera) filter.emplace_back("opera");
  return sections_loader_load_from_server(result, &filter);
}

}  // namespace

int sections_loader_autoload_sections(sections_load_result_t &result) {
  bool awg10 = warp_configured();
  bool opera = package_installed("opera-proxy");
  int rc = load_templates(result, awg10, opera, "No installed routing components for sections auto-load",
                          "Sections auto-load component filter: awg10=%d opera=%d");
  result.awg10_wanted = awg10;
  result.opera_wanted = opera;
  return rc;
}

int sections_loader_add_missing_templates(sections_load_result_t &result, bool want_awg10, bool want_opera) {
  bool awg10 = want_awg10 && warp_configured() && kx_uci_exists(kPackage, "awg10", nullptr) != 1;
  bool opera = want_opera && package_installed("opera-proxy") && kx_uci_exists(kPackage, "opera", nullptr) != 1;
  return load_templates(result, awg10, opera, "No missing auto-template sections to add",
                        "Missing auto-template sections: awg10=%d opera=%d");
}
