// Everything is spoken over rtnetlink: adds and deletes on the shared socket,
// the table-100 route dump on a private one.
#include "firewall/policy_routing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/validators.h"
#include "firewall/route_localnet.h"
#include "platform/process_wide.h"
#include "platform/unique_file.h"

namespace {
constexpr const char *kModule = "interface_monitor";

// The incoming devices the last apply named; the config apply lock
// serialises every reader and writer.
struct device_list {
  std::vector<std::string> names;
  bool given = false;
};

device_list &named_devices() { return process_wide<device_list>(); }

uint32_t seq_now() { return static_cast<uint32_t>(env_wall_time()); }

// The local default route of the table through lo, added or deleted.
int local_route(int family, bool add, uint32_t table) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE : 0);
  nlh->nlmsg_seq = seq_now();
  auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = 0;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_HOST;
  rtm->rtm_type = RTN_LOCAL;
  unsigned lo = if_nametoindex("lo");
  if (lo) mnl_attr_put_u32(nlh, RTA_OIF, lo);
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  return nl_send_ack(nlh);
}

// Deletes the first rule of the family pointing at the table.
int rule_delete_by_table(int family, uint32_t table) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_DELRULE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq_now();
  auto *frh = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<unsigned char>(family);
  mnl_attr_put_u32(nlh, FRA_TABLE, table);
  return nl_send_ack(nlh);
}

// Deletes every rule of the family that points at the table (at most 100).
// The count deleted, or -1 when one could not be deleted or the dump failed.
int flush_rules(int family, uint32_t table, bool *failed) {
  int deleted = 0;
  while (deleted < 100) {
    int present = nl_rule_exists(family, 0, table, 0, false);
    if (present == 0) break;
    if (present < 0 || rule_delete_by_table(family, table) != 0) {
      *failed = true;
      break;
    }
    deleted++;
  }
  return deleted;
}

// Table 100 in /etc/iproute2/rt_tables; 0 or -1.
int routing_create_table() {
  logger_trace_enter(kModule, "routing_create_table");
  std::string path = env_path("/etc/iproute2/rt_tables");
  unique_file in(fopen(path.c_str(), "r"));
  if (!in) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open %s", path.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create routing table");
    return logger_trace_exit(kModule, "routing_create_table", -1);
  }
  char line[256];
  bool present = false;
  while (fgets(line, sizeof line, in.get())) {
    int id = 0;
    char name[128];
    if (sscanf(line, "%d %127s", &id, name) == 2 &&
        (id == static_cast<int>(ROUTING_TABLE_ID) || strcmp(name, ROUTING_TABLE_NAME) == 0)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Routing table already exists: %d %s", id, name);
      present = true;
      break;
    }
  }
  in.reset();
  if (present) return logger_trace_exit(kModule, "routing_create_table", 0);
  FILE *f = fopen(path.c_str(), "a");
  if (!f) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open %s for writing", path.c_str());
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create routing table");
    return logger_trace_exit(kModule, "routing_create_table", -1);
  }
  int rc = fprintf(f, "%d\t%s\n", ROUTING_TABLE_ID, ROUTING_TABLE_NAME) < 0;
  rc |= fclose(f) != 0;
  if (rc) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create routing table");
    return logger_trace_exit(kModule, "routing_create_table", -1);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Created routing table: %d %s", ROUTING_TABLE_ID, ROUTING_TABLE_NAME);
  return logger_trace_exit(kModule, "routing_create_table", 0);
}

int rollback(uint32_t fwmark, const char *message) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s", message);
  logger_log(LOG_LEVEL_ERR, kModule, "Policy routing setup failed, rolling back partial state");
  routing_teardown_policy(fwmark, ROUTING_TABLE_ID);
  return logger_trace_exit(kModule, "routing_setup_policy", -1);
}

}  // namespace

int routing_add_ip_rule(uint32_t fwmark, uint32_t priority) {
  logger_trace_enter(kModule, "routing_add_ip_rule");
  if (fwmark == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return logger_trace_exit(kModule, "routing_add_ip_rule", -1);
  }
  if (nl_rule4_exists(fwmark, ROUTING_TABLE_ID) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "IP rule already exists: mark=%d, table=%d", static_cast<int>(fwmark),
               ROUTING_TABLE_ID);
    return logger_trace_exit(kModule, "routing_add_ip_rule", 0);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Adding IP rule: mark=%d, table=%d, priority=%d", static_cast<int>(fwmark),
             ROUTING_TABLE_ID, static_cast<int>(priority));
  if (nl_rule_add_fwmark(AF_INET, fwmark, ROUTING_TABLE_ID, priority) == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added rule: fwmark=0x%x/0x%x table=%u priority=%u", fwmark, fwmark,
               ROUTING_TABLE_ID, priority);
    logger_log(LOG_LEVEL_DEBUG, kModule, "IP rule added successfully");
    return logger_trace_exit(kModule, "routing_add_ip_rule", 0);
  }
  if (nl_rule4_exists(fwmark, ROUTING_TABLE_ID) == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "IP rule exists after add attempt");
    return logger_trace_exit(kModule, "routing_add_ip_rule", 0);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to add IP rule");
  return logger_trace_exit(kModule, "routing_add_ip_rule", -1);
}

int routing_setup_policy(uint32_t fwmark, bool ipv6, json_object *incoming_devices) {
  logger_trace_enter(kModule, "routing_setup_policy");
  if (fwmark == 0 || fwmark > 0x7fffffffu) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return logger_trace_exit(kModule, "routing_setup_policy", -1);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Setting up policy routing: mark=%d, table=%d, ipv6=%d", static_cast<int>(fwmark),
             ROUTING_TABLE_ID, ipv6 ? 1 : 0);
  if (routing_create_table() != 0) return logger_trace_exit(kModule, "routing_setup_policy", -1);
  if (route_localnet_acquire(ROUTE_LOCALNET_POLICY) != 0)
    return rollback(fwmark, "Failed to enable route_localnet for policy routing");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Adding local route for TPROXY (IPv4)");
  if (local_route(AF_INET, true, ROUTING_TABLE_ID) == 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Added local route: table %u", ROUTING_TABLE_ID);
  else if (errno == EEXIST)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Local route already exists: table %u", ROUTING_TABLE_ID);
  else
    return rollback(fwmark, "Failed to add local route for TPROXY");
  if (routing_reconcile_incoming_routes(incoming_devices) < 0)
    return rollback(fwmark, "Failed to add incoming-device source routes");
  if (routing_add_ip_rule(fwmark, ROUTING_RULE_PRIORITY) != 0) return rollback(fwmark, "Failed to add IP rule");
  if (ipv6) {
    logger_log(LOG_LEVEL_INFO, kModule, "Adding IPv6 local route for TPROXY");
    if (local_route(AF_INET6, true, ROUTING_TABLE_ID) == 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Added IPv6 local route: table %u", ROUTING_TABLE_ID);
    else if (errno == EEXIST)
      logger_log(LOG_LEVEL_DEBUG, kModule, "IPv6 local route already exists: table %u", ROUTING_TABLE_ID);
    else
      return rollback(fwmark, "Failed to add IPv6 local route for TPROXY");
    if (nl_rule6_add_fwmark(fwmark, ROUTING_TABLE_ID, ROUTING_RULE_PRIORITY) != 0)
      return rollback(fwmark, "Failed to add IPv6 rule");
    logger_log(LOG_LEVEL_INFO, kModule, "IPv6 policy routing setup complete");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Policy routing setup complete");
  return logger_trace_exit(kModule, "routing_setup_policy", 0);
}

int routing_teardown_policy(uint32_t, int table_id) {
  logger_trace_enter(kModule, "routing_teardown_policy");
  if (table_id < 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid table_id");
    return logger_trace_exit(kModule, "routing_teardown_policy", -1);
  }
  uint32_t table = static_cast<uint32_t>(table_id);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Tearing down policy routing for table %d", table_id);
  named_devices() = {};
  // Every step runs whatever an earlier one left; a step that could not
  // remove what it found makes the result -1, so a caller never takes a
  // half-removed routing for a clean one.
  bool failed = false;
  int n = flush_rules(AF_INET, table, &failed);
  logger_log(LOG_LEVEL_DEBUG, "netlink_utils", "Flushed %d rules for table %u", n, table);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted %d IPv4 ip rules", n);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Flushing routing table %d", table_id);
  int routes = nl_flush_table_routes(table);
  if (routes < 0) failed = true;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Routing table flushed, deleted %d routes", routes < 0 ? 0 : routes);
  if (local_route(AF_INET, false, table) == 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted local route: table %u", table);
  else if (errno == ENOENT || errno == ESRCH)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Local route already absent: table %u", table);
  else
    failed = true;
  n = flush_rules(AF_INET6, table, &failed);
  logger_log(LOG_LEVEL_DEBUG, "netlink_utils", "Flushed %d IPv6 rules for table %u", n, table);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted %d IPv6 ip rules", n);
  if (nl_route6_flush_table(table) < 0) failed = true;
  if (local_route(AF_INET6, false, table) == 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Deleted IPv6 local route: table %u", table);
  else if (errno == ENOENT || errno == ESRCH || errno == EAFNOSUPPORT)
    logger_log(LOG_LEVEL_DEBUG, kModule, "IPv6 local route already absent: table %u", table);
  else
    failed = true;
  if (route_localnet_release(ROUTE_LOCALNET_POLICY) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "route_localnet restore after policy teardown completed with warnings");
    failed = true;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Policy routing teardown complete (IPv4 + IPv6)");
  return logger_trace_exit(kModule, "routing_teardown_policy", failed ? -1 : 0);
}

// ---------------------------------------------------------------------------
// Incoming-device source routes.

int routing_is_incoming_device(const char *name) {
  if (!name) return 0;
  for (const auto &n : named_devices().names)
    if (n == name) return 1;
  return 0;
}

int routing_source_route_add(source_route *list, int *count, const char *network, int prefix, const char *device) {
  if (!list || !count || !network || !*network || !device || !*device || prefix < 1 || prefix > 32) return -1;
  if (strlen(network) > 15 || strlen(device) > 15) return -1;
  for (int i = 0; i < *count; i++)
    if (list[i].prefix == prefix && strcmp(list[i].network, network) == 0) return 0;
  if (*count >= ROUTING_SOURCE_ROUTES_MAX) return -1;
  source_route &r = list[(*count)++];
  snprintf(r.network, sizeof r.network, "%s", network);
  r.prefix = prefix;
  snprintf(r.device, sizeof r.device, "%s", device);
  return 0;
}

int routing_source_route_add_masked(source_route *list, int *count, uint32_t addr_be, uint32_t mask_be,
                                    const char *device) {
  uint32_t mask = ntohl(mask_be);
  if (mask == 0 || (~mask & (~mask + 1)) != 0) return -1;  // ones must be contiguous from the top
  int prefix = __builtin_popcount(mask);
  in_addr net{};
  net.s_addr = addr_be & mask_be;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &net, text, sizeof text)) return -1;
  return routing_source_route_add(list, count, text, prefix, device);
}

namespace {

struct dump_ctx {
  std::vector<source_route> routes;
  bool failed = false;
};

int dump_cb(const nlmsghdr *nlh, void *data) {
  auto *ctx = static_cast<dump_ctx *>(data);
  auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST || rtm->rtm_dst_len < 1) return MNL_CB_OK;
  uint32_t table = rtm->rtm_table;
  const nlattr *dst = nullptr;
  uint32_t oif = 0;
  size_t offset = MNL_ALIGN(sizeof(*rtm));
  for (auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(attr, static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh)) - reinterpret_cast<const char *>(attr));
       attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE: table = mnl_attr_get_u32(attr); break;
      case RTA_DST: dst = attr; break;
      case RTA_OIF: oif = mnl_attr_get_u32(attr); break;
      default: break;
    }
  }
  if (table != ROUTING_TABLE_ID || !dst || mnl_attr_get_payload_len(dst) != 4) return MNL_CB_OK;
  if (ctx->routes.size() >= static_cast<size_t>(ROUTING_SOURCE_ROUTES_MAX)) {
    ctx->failed = true;
    return MNL_CB_ERROR;
  }
  source_route r{};
  if (!inet_ntop(AF_INET, mnl_attr_get_payload(dst), r.network, sizeof r.network)) {
    ctx->failed = true;
    return MNL_CB_ERROR;
  }
  r.prefix = rtm->rtm_dst_len;
  char name[IF_NAMESIZE] = "";
  if (oif && if_indextoname(oif, name)) snprintf(r.device, sizeof r.device, "%s", name);
  ctx->routes.push_back(r);
  return MNL_CB_OK;
}

// Table 100's IPv4 unicast routes on a private socket; 0 or -1.
int dump_table_routes(std::vector<source_route> &out) {
  mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return -1;
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return -1;
  }
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  uint32_t seq = seq_now();
  nlh->nlmsg_seq = seq;
  auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  mnl_attr_put_u32(nlh, RTA_TABLE, ROUTING_TABLE_ID);
  dump_ctx ctx;
  int rc = -1;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0) {
    unsigned portid = mnl_socket_get_portid(nl);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
      if (n <= 0) break;
      int r = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, dump_cb, &ctx);
      if (r == MNL_CB_STOP) {
        rc = 0;
        break;
      }
      if (r < 0) break;
    }
  }
  mnl_socket_close(nl);
  if (rc != 0 || ctx.failed) return -1;
  out = std::move(ctx.routes);
  return 0;
}

int source_route_add_kernel(const source_route &r) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
  nlh->nlmsg_seq = seq_now();
  auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<unsigned char>(r.prefix);
  rtm->rtm_table = ROUTING_TABLE_ID;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  in_addr dst{};
  if (inet_pton(AF_INET, r.network, &dst) != 1) return -1;
  mnl_attr_put(nlh, RTA_DST, sizeof dst, &dst);
  unsigned idx = if_nametoindex(r.device);
  if (idx) mnl_attr_put_u32(nlh, RTA_OIF, idx);
  if (nl_send_ack(nlh) == 0 || errno == EEXIST) {
    logger_log(LOG_LEVEL_DEBUG, "netlink_utils", "Added route: %s/%d via %s dev %s table %u", r.network, r.prefix, "-",
               r.device, ROUTING_TABLE_ID);
    return 0;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to add incoming-device source route %s/%d dev %s", r.network, r.prefix,
             r.device);
  return -1;
}

int routing_delete_source_route(const source_route &r, uint32_t table) {
  if (nl_route4_delete(r.network, r.prefix, table) == 0 || errno == ENOENT || errno == ESRCH) return 0;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to delete stale incoming-device source route %s/%d", r.network, r.prefix);
  return -1;
}

// The wanted routes from the devices' current addresses; 0 or -1.
int wanted_routes(source_route *list, int *count) {
  if (routing_is_incoming_device("tailscale0") && if_nametoindex("tailscale0") != 0 &&
      routing_source_route_add(list, count, "100.64.0.0", 10, "tailscale0") != 0)
    return -1;
  ifaddrs *ifa = nullptr;
  if (getifaddrs(&ifa) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to enumerate incoming-device addresses: %s", strerror(errno));
    return -1;
  }
  int rc = 0;
  for (ifaddrs *a = ifa; a && rc == 0; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (strcmp(a->ifa_name, "tailscale0") == 0 || !routing_is_incoming_device(a->ifa_name)) continue;
    uint32_t addr = reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
    if (addr == 0 || !a->ifa_netmask || a->ifa_netmask->sa_family != AF_INET) continue;
    uint32_t mask = reinterpret_cast<sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr;
    if (routing_source_route_add_masked(list, count, addr, mask, a->ifa_name) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to derive source network for incoming device %s", a->ifa_name);
      rc = -1;
      break;
    }
    if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr && a->ifa_dstaddr->sa_family == AF_INET) {
      uint32_t peer = reinterpret_cast<sockaddr_in *>(a->ifa_dstaddr)->sin_addr.s_addr;
      if (peer != 0 && routing_source_route_add_masked(list, count, peer, 0xffffffffu, a->ifa_name) != 0) rc = -1;
    }
  }
  freeifaddrs(ifa);
  return rc;
}

}  // namespace

int routing_reconcile_incoming_routes(json_object *devices) {
  if (devices) {
    named_devices() = {};
    named_devices().given = true;
    size_t n = json_object_is_type(devices, json_type_array) ? json_object_array_length(devices) : 0;
    for (size_t i = 0; i < n; i++) {
      const char *name = json_object_get_string(json_object_array_get_idx(devices, i));
      if (!name || !is_valid_interface_name(name) || routing_is_incoming_device(name)) continue;
      if (named_devices().names.size() >= static_cast<size_t>(ROUTING_INCOMING_DEVICES_MAX)) {
        logger_log(LOG_LEVEL_ERR, kModule, "Too many incoming devices for source-route reconciliation");
        named_devices().names.clear();
        return -1;
      }
      named_devices().names.emplace_back(name);
    }
  }
  if (!named_devices().given || nl_table_has_routes(ROUTING_TABLE_ID) != 1) return 0;
  std::vector<source_route> wanted(ROUTING_SOURCE_ROUTES_MAX);
  int count = 0;
  if (wanted_routes(wanted.data(), &count) != 0) return -1;
  wanted.resize(static_cast<size_t>(count));
  std::vector<source_route> existing;
  if (dump_table_routes(existing) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to inspect existing incoming-device source routes");
    return -1;
  }
  std::vector<bool> handled(existing.size(), false);
  int changes = 0;
  for (const auto &w : wanted) {
    size_t found = existing.size();
    for (size_t i = 0; i < existing.size(); i++)
      if (existing[i].prefix == w.prefix && strcmp(existing[i].network, w.network) == 0) {
        found = i;
        break;
      }
    if (found < existing.size()) {
      handled[found] = true;
      if (strcmp(existing[found].device, w.device) == 0) continue;
      if (routing_delete_source_route(existing[found], ROUTING_TABLE_ID) != 0) return -1;
      changes++;
    }
    if (source_route_add_kernel(w) != 0) return -1;
    changes++;
  }
  for (size_t i = 0; i < existing.size(); i++) {
    if (handled[i]) continue;
    bool is_wanted = false;
    for (const auto &w : wanted)
      if (w.prefix == existing[i].prefix && strcmp(w.network, existing[i].network) == 0 &&
          strcmp(w.device, existing[i].device) == 0)
        is_wanted = true;
    if (is_wanted) continue;
    if (routing_delete_source_route(existing[i], ROUTING_TABLE_ID) != 0) return -1;
    changes++;
  }
  if (changes == 0) return 0;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Reconciled %zu incoming-device source route%s in table %d", wanted.size(),
             wanted.size() == 1 ? "" : "s", ROUTING_TABLE_ID);
  return 1;
}
