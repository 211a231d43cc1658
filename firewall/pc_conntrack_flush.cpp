// Parental-control conntrack flush (see pc_conntrack_flush.h). Addresses are
// canonicalised before they reach conntrack's command line, which runs
// without a shell.
#include "firewall/pc_conntrack_flush.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config_record.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/validators.h"
#include "core/json_helpers.h"

namespace {
constexpr const char *kModule = "pc_flush";

constexpr const char *kDayNames[7][2] = {{"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
                                         {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"}};

bool names_weekday(const std::string &weekdays, int weekday) {
  size_t at = 0;
  while ((at = weekdays.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    size_t end = weekdays.find_first_of(" \t\r\n", at);
    if (end == std::string::npos) end = weekdays.size();
    for (const char *name : kDayNames[weekday])
      if (pc_weekday_token_is(weekdays.c_str() + at, end - at, name)) return true;
    at = end;
  }
  return false;
}

bool parse_mac(const char *text, uint8_t mac[6]) {
  unsigned v[6];
  char sep[5];
  if (sscanf(text, "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &v[0], &sep[0], &v[1], &sep[1], &v[2], &sep[2], &v[3], &sep[3], &v[4], &sep[4], &v[5]) != 11)
    return false;
  for (char c : sep)
    if (c != sep[0] || (c != ':' && c != '-')) return false;
  for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

struct neigh_ctx {
  uint8_t mac[6];
  function_ref<int(const char *, int)> found = nullptr;
  int count = 0;
  bool error = false;
};

int neigh_attr_cb(const nlattr *attr, void *data) {
  auto **tb = static_cast<const nlattr **>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, NDA_MAX) < 0) return MNL_CB_OK;
  tb[type] = attr;
  return MNL_CB_OK;
}

int pc_neigh_dump_cb(const nlmsghdr *nlh, void *data) {
  auto *ctx = static_cast<neigh_ctx *>(data);
  if (nlh->nlmsg_type != RTM_NEWNEIGH) return MNL_CB_OK;
  auto *nd = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
  if (nd->ndm_family != AF_INET && nd->ndm_family != AF_INET6) return MNL_CB_OK;
  if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) return MNL_CB_OK;
  const nlattr *tb[NDA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*nd), neigh_attr_cb, tb);
  if (!tb[NDA_DST] || !tb[NDA_LLADDR]) return MNL_CB_OK;
  size_t need = nd->ndm_family == AF_INET ? 4 : 16;
  if (mnl_attr_get_payload_len(tb[NDA_DST]) < need || mnl_attr_get_payload_len(tb[NDA_LLADDR]) < 6) return MNL_CB_OK;
  if (memcmp(mnl_attr_get_payload(tb[NDA_LLADDR]), ctx->mac, 6) != 0) return MNL_CB_OK;
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(nd->ndm_family, mnl_attr_get_payload(tb[NDA_DST]), text, sizeof text)) return MNL_CB_OK;
  if (ctx->found(text, nd->ndm_family) != 0) {
    ctx->error = true;
    return MNL_CB_ERROR;
  }
  ctx->count++;
  return MNL_CB_OK;
}

struct mnl_closer {
  void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};

}  // namespace

int pc_weekday_token_is(const char *token, size_t length, const char *name) {
  return (token && name && strlen(name) == length && strncasecmp(token, name, length) == 0) ? 1 : 0;
}

int pc_ip_list_add(std::vector<std::string> &list, const char *address) {
  if (!address) return -1;
  unsigned char raw[16];
  char text[INET6_ADDRSTRLEN];
  int family = is_valid_ipv4(address) ? AF_INET : is_valid_ipv6(address) ? AF_INET6 : 0;
  if (family == 0 || inet_pton(family, address, raw) != 1 || !inet_ntop(family, raw, text, sizeof text)) return -1;
  for (const auto &e : list)
    if (e == text) return 0;
  list.emplace_back(text);
  return 1;
}

int pc_neigh_lookup(const uint8_t mac[6], const char *mac_text, function_ref<int(const char *, int)> found) {
  const char *nl_module = "netlink_utils";
  std::unique_ptr<mnl_socket, mnl_closer> nl(mnl_socket_open(NETLINK_ROUTE));
  if (!nl) {
    logger_log(LOG_LEVEL_WARN, nl_module, "Neighbor lookup: mnl_socket_open failed for secret key %s", mac_text);
    return -1;
  }
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    logger_log(LOG_LEVEL_WARN, nl_module, "Neighbor lookup: mnl_socket_bind failed for secret key %s: %s", mac_text, strerror(errno));
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[8192];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETNEIGH;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  uint32_t seq = static_cast<uint32_t>(env_wall_time());
  nlh->nlmsg_seq = seq;
  auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
  memset(nd, 0, sizeof *nd);
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    logger_log(LOG_LEVEL_WARN, nl_module, "Neighbor lookup: send failed for secret key %s: %s", mac_text, strerror(errno));
    return -1;
  }
  neigh_ctx ctx{};
  memcpy(ctx.mac, mac, 6);
  ctx.found = found;
  unsigned portid = mnl_socket_get_portid(nl.get());
  size_t size = std::min<size_t>(static_cast<size_t>(sysconf(_SC_PAGESIZE)), sizeof buf);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf, size);
    int r = n < 0 ? -1 : mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, pc_neigh_dump_cb, &ctx);
    if (r == MNL_CB_STOP) break;
    if (r < 0 || ctx.error) {
      logger_log(LOG_LEVEL_WARN, nl_module, "Neighbor lookup: dump failed for secret key %s: %s", mac_text,
                 ctx.error ? "callback error" : strerror(errno));
      return -1;
    }
  }
  return ctx.count;
}

int conntrack_flush_source(const char *address) {
  const char *module = "conntrack_manager";
  if (!address || !*address) {
    logger_log(LOG_LEVEL_ERR, module, "conntrack flush: empty source IP");
    return -1;
  }
  bool v6 = !is_valid_ipv4(address) && is_valid_ipv6(address);
  if (!v6 && !is_valid_ipv4(address)) {
    logger_log(LOG_LEVEL_ERR, module, "conntrack flush: invalid source IP '%s'", address);
    return -1;
  }
  std::vector<std::string> argv{"conntrack", "-D"};
  if (v6) argv.insert(argv.end(), {"-f", "ipv6"});
  argv.insert(argv.end(), {"-s", address});
  std::string out;
  int rc = command_run_argv_timeout(argv, 10000, &out, 511);
  if (rc == 0) return 0;
  if (out.find("0 flow entries have been deleted") != std::string::npos) {
    logger_log(LOG_LEVEL_DEBUG, module, "conntrack flush: no active entries for %s", address);
    return 0;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  logger_log(LOG_LEVEL_ERR, module, "conntrack flush failed for %s (rc=%d, output=%s)", address, rc,
             out.empty() ? "<empty>" : kx_redact_text(out).c_str());
  return -1;
}

int pc_ct_flush_run(const config_record *c, const char *hhmm, int weekday) {
  if (!c || !hhmm) return -1;
  std::vector<std::string> ips;
  bool failed = false;
  // The cron job loads the configuration afresh and builds nothing: the
  // sections count as the load left them.
  for (const auto &sp : c->sections) {
    const section_record *s = sp.get();
    if (!s->enabled || s->connection_type != SECTION_TYPE_BLOCK || !s->parental_control) continue;
    if (weekday >= 0 && weekday <= 6 && s->weekdays && !s->weekdays->empty() && !names_weekday(*s->weekdays, weekday)) continue;
    // An inverted section blocks from its stop time on: that is when its
    // devices' open flows must go.
    const config_text &begins = s->pc_invert ? s->stop_time : s->start_time;
    if (!begins || *begins != hhmm) continue;
    const char *sn = s->uci_name.empty() ? "<unknown>" : s->uci_name.c_str();
    for (const auto &ip : s->source_ips) {
      if (!is_valid_ipv4(ip) && !is_valid_ipv6(ip)) {
        logger_log(LOG_LEVEL_ERR, kModule, "PC: section %s has invalid source_ip '%s', skipping", sn, ip.c_str());
        continue;
      }
      if (pc_ip_list_add(ips, ip.c_str()) < 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "PC: failed to collect source_ip '%s' for section %s", ip.c_str(), sn);
        failed = true;
      }
    }
    for (const auto &mac_text : s->source_macs) {
      uint8_t mac[6];
      if (!is_valid_mac(mac_text)) {
        logger_log(LOG_LEVEL_ERR, kModule, "PC: section %s has invalid source_secret_key '%s', skipping", sn, mac_text.c_str());
        continue;
      }
      int n = -1;
      if (parse_mac(mac_text.c_str(), mac))
        n = pc_neigh_lookup(mac, mac_text.c_str(), [&](const char *addr, int) {
          if (pc_ip_list_add(ips, addr) >= 0) return 0;
          logger_log(LOG_LEVEL_ERR, kModule, "PC: failed to collect resolved IPs for section %s", sn);
          return -1;
        });
      if (n < 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "PC: failed to resolve runtime neighbors for secret key %s in section %s", mac_text.c_str(), sn);
        failed = true;
      } else if (n == 0) {
        logger_log(LOG_LEVEL_DEBUG, kModule, "PC: no current neighbor IPs found for secret key %s in section %s", mac_text.c_str(), sn);
      }
    }
  }
  for (const auto &ip : ips) {
    if (conntrack_flush_source(ip.c_str()) == 0) logger_log(LOG_LEVEL_INFO, kModule, "PC: flushed conntrack for source IP %s", ip.c_str());
    else failed = true;
  }
  return failed ? -1 : 0;
}
