// Structural subscription filters: vocabulary, classification, decisions,
// counters, load-time warnings and the per-section report.
#include "proxy/subscription_filters.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unistd.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/json_ptr.h"
#include "platform/work_count.h"
#include "proxy/proxy_config.h"
#include "proxy/subscription_placeholder.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"

namespace {

constexpr const char *kModule = "subscription_filter";
constexpr size_t kTokenMax = 63;
constexpr size_t kReasonMax = 191;

// Every kind's vocabulary, one bit per entry.
struct vocabulary_word {
  int kind;
  std::string_view word;
};
constexpr vocabulary_word kVocabulary[] = {
    {SUBSCRIPTION_FILTER_PROTOCOL, "vless"},       {SUBSCRIPTION_FILTER_PROTOCOL, "vmess"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "trojan"},      {SUBSCRIPTION_FILTER_PROTOCOL, "shadowsocks"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "socks"},       {SUBSCRIPTION_FILTER_PROTOCOL, "http"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "https"},       {SUBSCRIPTION_FILTER_PROTOCOL, "hysteria"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "hysteria2"},   {SUBSCRIPTION_FILTER_PROTOCOL, "tuic"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "anytls"},      {SUBSCRIPTION_FILTER_PROTOCOL, "mieru"},
    {SUBSCRIPTION_FILTER_PROTOCOL, "snell"},       {SUBSCRIPTION_FILTER_PROTOCOL, "sudoku"},
    {SUBSCRIPTION_FILTER_TRANSPORT, "tcp"},        {SUBSCRIPTION_FILTER_TRANSPORT, "raw"},
    {SUBSCRIPTION_FILTER_TRANSPORT, "ws"},         {SUBSCRIPTION_FILTER_TRANSPORT, "grpc"},
    {SUBSCRIPTION_FILTER_TRANSPORT, "quic"},       {SUBSCRIPTION_FILTER_TRANSPORT, "http"},
    {SUBSCRIPTION_FILTER_TRANSPORT, "h2"},         {SUBSCRIPTION_FILTER_TRANSPORT, "httpupgrade"},
    {SUBSCRIPTION_FILTER_TRANSPORT, "xhttp"},      {SUBSCRIPTION_FILTER_TRANSPORT, "kcp"},
    {SUBSCRIPTION_FILTER_SECURITY, "none"},        {SUBSCRIPTION_FILTER_SECURITY, "tls"},
    {SUBSCRIPTION_FILTER_SECURITY, "reality"},
};
static_assert(std::size(kVocabulary) <= 32, "a list's words fit one 32-bit set");

// The bits of the entries of a kind (kind < 0: of every kind) that are the
// word.
uint32_t vocabulary_bits(int kind, std::string_view word) {
  uint32_t bits = 0;
  for (size_t i = 0; i < std::size(kVocabulary); ++i)
    if ((kind < 0 || kVocabulary[i].kind == kind) && kVocabulary[i].word == word) bits |= uint32_t{1} << i;
  return bits;
}

uint32_t kind_bits(int kind) {
  uint32_t bits = 0;
  for (size_t i = 0; i < std::size(kVocabulary); ++i)
    if (kVocabulary[i].kind == kind) bits |= uint32_t{1} << i;
  return bits;
}

const char *kind_name(int kind) {
  if (kind == SUBSCRIPTION_FILTER_PROTOCOL) return "protocol";
  if (kind == SUBSCRIPTION_FILTER_TRANSPORT) return "transport";
  return "security";
}

// Calls fn with each token of a list (separated by white space or commas),
// cut to kTokenMax characters. Its bytes count as the subscription reader's:
// a list is read when its filter is set, never again per proxy.
template <typename Fn>
void for_each_token(const char *list, Fn fn) {
  if (!list) return;
  const std::string_view text(list);
  work_count(work_reader::subscription, text.size());
  constexpr std::string_view kSeparators = " \t\r\n\v\f,";
  for (size_t start = text.find_first_not_of(kSeparators); start != std::string_view::npos;) {
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, std::min(end - start, kTokenMax)));
    start = text.find_first_not_of(kSeparators, end);
  }
}

bool list_active(const SubscriptionFilterList &list, int kind) { return (list.words() & kind_bits(kind)) != 0; }

bool list_contains(const SubscriptionFilterList &list, int kind, const std::string &word) {
  return (list.words() & vocabulary_bits(kind, word)) != 0;
}

void add_reason(std::string *reason, const char *name, const std::string &value) {
  if (reason->size() > kReasonMax - 1) return;
  std::string item = std::string(name).substr(0, 95) + "=" + (value.empty() ? std::string("unknown") : value.substr(0, 95));
  if (!reason->empty()) item = "," + item;
  reason->append(item);
  if (reason->size() > kReasonMax) reason->resize(kReasonMax);
}

std::string protocol_word(const ProxyConfig *p) {
  if (!p) return "unknown";
  switch (p->type) {
    case PROXY_TYPE_SOCKS:
    case PROXY_TYPE_SOCKS4:
    case PROXY_TYPE_SOCKS4A:
    case PROXY_TYPE_SOCKS5:
      return "socks";
    default: {
      const char *name = proxy_type_name(p->type);
      return name ? name : "unknown";
    }
  }
}

std::string security_word(const ProxyConfig *p) {
  if (!p) return "none";
  const char *s = proxy_config_effective_security(p);
  if (s && *s) return s;
  switch (p->type) {
    case PROXY_TYPE_HTTPS:
    case PROXY_TYPE_TROJAN:
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_HYSTERIA2:
    case PROXY_TYPE_TUIC:
    case PROXY_TYPE_ANYTLS:
    case PROXY_TYPE_NAIVE:
      return "tls";
    default:
      return "none";
  }
}

}  // namespace

SubscriptionFilterList::SubscriptionFilterList(const char *text) : text_(text), words_(0) {
  for_each_token(text, [this](std::string_view token) { words_ |= vocabulary_bits(-1, token); });
}

int subscription_filter_is_active(const SubscriptionFilter *f) {
  if (!f) return 0;
  return list_active(f->include_protocols, SUBSCRIPTION_FILTER_PROTOCOL) ||
                 list_active(f->exclude_protocols, SUBSCRIPTION_FILTER_PROTOCOL) ||
                 list_active(f->include_transports, SUBSCRIPTION_FILTER_TRANSPORT) ||
                 list_active(f->exclude_transports, SUBSCRIPTION_FILTER_TRANSPORT) ||
                 list_active(f->include_security, SUBSCRIPTION_FILTER_SECURITY) ||
                 list_active(f->exclude_security, SUBSCRIPTION_FILTER_SECURITY)
             ? 1
             : 0;
}

void subscription_filter_decide(const SubscriptionFilter *f, const ProxyConfig *p, SubscriptionFilterDecision *out) {
  *out = SubscriptionFilterDecision{};
  out->protocol = protocol_word(p);
  out->transport = p && !p->transport.value.empty() ? p->transport.value : "tcp";
  out->security = security_word(p);
  if (!subscription_filter_is_active(f)) {
    out->reason = "allowed";
    return;
  }
  struct check {
    const SubscriptionFilterList &list;
    int kind;
    const std::string &word;
    const char *exclude_item;
    const char *include_item;
  };
  const check excludes[] = {
      {f->exclude_protocols, SUBSCRIPTION_FILTER_PROTOCOL, out->protocol, "exclude_protocol", nullptr},
      {f->exclude_transports, SUBSCRIPTION_FILTER_TRANSPORT, out->transport, "exclude_transport", nullptr},
      {f->exclude_security, SUBSCRIPTION_FILTER_SECURITY, out->security, "exclude_security", nullptr},
  };
  for (const check &c : excludes) {
    if (list_contains(c.list, c.kind, c.word)) {
      out->explicit_exclude = true;
      add_reason(&out->reason, c.exclude_item, c.word);
    }
  }
  if (out->explicit_exclude) {
    out->allowed = false;
    return;
  }
  const check includes[] = {
      {f->include_protocols, SUBSCRIPTION_FILTER_PROTOCOL, out->protocol, nullptr, "include_protocol_mismatch"},
      {f->include_transports, SUBSCRIPTION_FILTER_TRANSPORT, out->transport, nullptr, "include_transport_mismatch"},
      {f->include_security, SUBSCRIPTION_FILTER_SECURITY, out->security, nullptr, "include_security_mismatch"},
  };
  for (const check &c : includes) {
    if (list_active(c.list, c.kind) && !list_contains(c.list, c.kind, c.word)) {
      out->include_mismatch = true;
      add_reason(&out->reason, c.include_item, c.word);
    }
  }
  if (out->include_mismatch) {
    out->allowed = false;
    return;
  }
  out->reason = "allowed";
}

int subscription_filter_check(ProxyConfig *proxy, void *context) {
  auto *ctx = static_cast<SubscriptionFilterContext *>(context);
  if (!ctx || !ctx->options || !ctx->result) return 1;
  if (!subscription_filter_is_active(ctx->options->filter)) return 1;
  if (proxy && subscription_is_placeholder_proxy(proxy)) return 1;
  SubscriptionFilterDecision decision;
  subscription_filter_decide(ctx->options->filter, proxy, &decision);
  SubscriptionResult *r = ctx->result;
  r->filter_seen++;
  if (decision.allowed) {
    r->filter_allowed++;
    return 1;
  }
  r->filter_excluded++;
  if (decision.include_mismatch) r->filter_include_mismatch++;
  if (decision.explicit_exclude) r->filter_explicit_exclude++;
  return 0;
}

void subscription_filter_count(SubscriptionFilterStats *stats, const SubscriptionFilterDecision &d) {
  if (!stats) return;
  stats->seen++;
  if (d.allowed) {
    stats->allowed++;
    return;
  }
  stats->excluded++;
  if (d.include_mismatch) stats->include_mismatch++;
  if (d.explicit_exclude) stats->explicit_exclude++;
}

void subscription_filter_validate_list(const char *list, const char *direction, int kind, const char *opposite,
                                       const char *section) {
  if (!list || !*list) return;
  const char *name = section && *section ? section : "?";
  const bool include = opposite && direction && strcmp(direction, "include") == 0;
  const uint32_t excluded = SubscriptionFilterList(opposite).words();
  for_each_token(list, [&](std::string_view token) {
    const uint32_t bit = vocabulary_bits(kind, token);
    const int shown = static_cast<int>(token.size());
    if (!bit) {
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: ignoring unknown subscription %s %s value '%.*s'", name,
                 direction ? direction : "include", kind_name(kind), shown, token.data());
      return;
    }
    if (include && (excluded & bit))
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: subscription %s '%.*s' is both included and excluded; exclude wins",
                 name, kind_name(kind), shown, token.data());
  });
}

void subscription_filter_write_report(const char *section, const SubscriptionFilter *filter,
                                      const SubscriptionFilterStats &stats) {
  if (!section || !*section || strchr(section, '/') || strstr(section, "..")) return;
  std::string path = env_path(std::string("/tmp/kestrelix/subscription_filters_") + section + ".json");
  if (!subscription_filter_is_active(filter)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      logger_log(LOG_LEVEL_DEBUG, "config_proxies", "Failed to remove stale subscription filter report for %s: %s",
                 section, strerror(errno));
    return;
  }
  json_ptr doc(json_object_new_object());
  auto text = [](const SubscriptionFilterList &list) { return json_object_new_string(list.text() ? list.text() : ""); };
  json_object_object_add(doc.get(), "section", json_object_new_string(section));
  json_object_object_add(doc.get(), "seen", json_object_new_int64(int64_t(stats.seen)));
  json_object_object_add(doc.get(), "allowed", json_object_new_int64(int64_t(stats.allowed)));
  json_object_object_add(doc.get(), "excluded", json_object_new_int64(int64_t(stats.excluded)));
  json_object_object_add(doc.get(), "include_protocols", text(filter->include_protocols));
  json_object_object_add(doc.get(), "exclude_protocols", text(filter->exclude_protocols));
  json_object_object_add(doc.get(), "include_transports", text(filter->include_transports));
  json_object_object_add(doc.get(), "exclude_transports", text(filter->exclude_transports));
  json_object_object_add(doc.get(), "include_security", text(filter->include_security));
  json_object_object_add(doc.get(), "exclude_security", text(filter->exclude_security));
  const char *json = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  mkdir_parent(path.c_str());
  file_write_atomic(path.c_str(), std::string(json) + "\n", 0644);
}
