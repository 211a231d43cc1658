// The kernel's own insert of a list into an interval set, the floor under
// any load of it: the list's CIDRs sorted and merged before the clock
// starts, then loaded into a fresh set of the table's kind over netlink,
// once in the element loader's transactions and once as a single
// transaction (the fewest batches: what it spares in commits it may pay in
// notifications held until the end). Each figure is the CPU time of the
// loading thread, in seconds (the kernel's work of a netlink send counts
// as the sender's), the median of a few loads.
#pragma once

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "firewall/nft_intervals.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_netlink_elements.h"

namespace kernel_insert_floor {

constexpr const char *kTable = "kxfloor";
constexpr const char *kSet = "floor";
constexpr int kLoads = 3;

inline double thread_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// All intervals (IPv4) as one nftables transaction, as nft writes an
// interval set: an end element at 0 before a first interval above it, each
// interval a start element and an end element one past it (none past the
// top address). In a load window, as the element loader's loads are. True
// when the kernel took it.
inline bool load_one_transaction(const nft_interval_list &v) {
  nft_load_window window;
  std::unique_ptr<mnl_socket, int (*)(mnl_socket *)> nl(mnl_socket_open(NETLINK_NETFILTER), mnl_socket_close);
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return false;
  const size_t bytes = (2 * v.size() + 1) * 32 + (2 * v.size() / 1500 + 4) * 1024;
  int size = static_cast<int>(bytes + 65536), one = 1;
  const int fd = mnl_socket_get_fd(nl.get());
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  std::vector<char> buf(bytes);
  size_t len = 0;
  uint32_t seq = 0, messages = 0;
  auto header = [&](uint16_t type, uint16_t flags, uint8_t family, uint16_t res) {
    nlmsghdr *h = mnl_nlmsg_put_header(buf.data() + len);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    h->nlmsg_seq = ++seq;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(res);
    return h;
  };
  auto control = [&](uint16_t type) { len += header(type, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES)->nlmsg_len; };
  nlmsghdr *msg = nullptr;
  nlattr *list = nullptr;
  auto close_message = [&] {
    mnl_attr_nest_end(msg, list);
    len += msg->nlmsg_len;
    msg = nullptr;
    ++messages;
  };
  auto element = [&](uint32_t key, bool end) {
    if (msg && static_cast<char *>(mnl_nlmsg_get_payload_tail(msg)) > reinterpret_cast<char *>(list) + 60000) close_message();
    if (!msg) {
      msg = header((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, NFPROTO_INET, 0);
      mnl_attr_put_strz(msg, NFTA_SET_ELEM_LIST_TABLE, kTable);
      mnl_attr_put_strz(msg, NFTA_SET_ELEM_LIST_SET, kSet);
      list = mnl_attr_nest_start(msg, NFTA_SET_ELEM_LIST_ELEMENTS);
    }
    nlattr *e = mnl_attr_nest_start(msg, NFTA_LIST_ELEM);
    nlattr *k = mnl_attr_nest_start(msg, NFTA_SET_ELEM_KEY);
    const uint32_t be = htonl(key);
    mnl_attr_put(msg, NFTA_DATA_VALUE, sizeof be, &be);
    mnl_attr_nest_end(msg, k);
    if (end) mnl_attr_put_u32(msg, NFTA_SET_ELEM_FLAGS, htonl(NFT_SET_ELEM_INTERVAL_END));
    mnl_attr_nest_end(msg, e);
  };
  control(NFNL_MSG_BATCH_BEGIN);
  if (v[0].first != 0) element(0, true);
  for (size_t i = 0; i < v.size(); ++i) {
    element(static_cast<uint32_t>(v[i].first), false);
    if (v[i].last != 0xffffffffu) element(static_cast<uint32_t>(v[i].last + 1), true);
  }
  close_message();
  control(NFNL_MSG_BATCH_END);
  if (mnl_socket_sendto(nl.get(), buf.data(), len) < 0) return false;
  std::vector<char> ack(MNL_SOCKET_BUFFER_SIZE);
  for (uint32_t acked = 0; acked < messages;) {
    int n = static_cast<int>(mnl_socket_recvfrom(nl.get(), ack.data(), ack.size()));
    if (n <= 0) return false;
    for (auto *h = reinterpret_cast<nlmsghdr *>(ack.data()); mnl_nlmsg_ok(h, n); h = mnl_nlmsg_next(h, &n)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      if (static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h))->error != 0) return false;
      ++acked;
    }
  }
  return true;
}

struct figures {
  bool ok = false;
  size_t intervals = 0;
  double chunked_cpu_s = 0;  // the element loader's transactions
  double one_batch_cpu_s = 0;
  // The cheaper of the two: what the kernel's insert costs at the least.
  double floor_cpu_s() const { return std::min(chunked_cpu_s, one_batch_cpu_s); }
};

// The load `load` does of the list into a fresh set, kLoads times: the
// median CPU time, or -1 when one failed.
template <class Load>
double median_load_cpu_s(const std::string &spec, Load load) {
  std::vector<double> runs;
  for (int i = 0; i < kLoads; ++i) {
    system((std::string("nft delete table inet ") + kTable + " 2>/dev/null").c_str());
    const std::string make = std::string("nft 'add table inet ") + kTable + "; add set inet " + kTable + " " + kSet + " " + spec + "'";
    if (system(make.c_str()) != 0) return -1;
    const double before = thread_cpu_s();
    const bool loaded = load();
    runs.push_back(thread_cpu_s() - before);
    if (system((std::string("nft delete table inet ") + kTable).c_str()) != 0 || !loaded) return -1;
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The floor of the IPv4 CIDRs (texts) in a set declared by `spec`.
template <class Texts>
figures measure(const Texts &cidrs, const std::string &spec) {
  figures f;
  nft_interval_collector collected(false);
  for (const auto &c : cidrs) collected.add(c);
  const nft_interval_list_ptr merged = collected.take_merged();
  if (!merged || merged->empty()) return f;
  f.intervals = merged->size();
  f.chunked_cpu_s = median_load_cpu_s(spec, [&] { return nft_netlink_load_intervals(kTable, kSet, *merged, nullptr) == 0; });
  f.one_batch_cpu_s = median_load_cpu_s(spec, [&] { return load_one_transaction(*merged); });
  f.ok = f.chunked_cpu_s > 0 && f.one_batch_cpu_s > 0;
  return f;
}

}  // namespace kernel_insert_floor
