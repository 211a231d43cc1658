// The netlink element loader (see nft_netlink_elements.h). An interval set
// holds each interval as a start element and an end element one past its
// last address (flagged as an interval end); a set that does not begin at
// address 0 opens with an end element at 0, and an interval that reaches the
// top of the address space has no end element but carries the "open
// interval" mark in its user data, exactly as nft writes them.
#include "firewall/nft_netlink_elements.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The element list of one message is a netlink attribute: 16 bits of length.
constexpr size_t kMessageElementBytes = 60000;
// Start or end element of the largest kind: list entry, key, flags, user data.
constexpr size_t kElementBytesMax = 4 + (4 + 4 + 16) + 8 + (4 + 8);
constexpr size_t kMessageOverhead = 1024;  // headers and two names of under NFT_NAME_MAXLEN bytes
// The kernel answers inside the send; the time-out only guards against a
// reply that never comes.
constexpr time_t kReplyTimeoutSeconds = 60;
// User data of an element: the element-flags record (type 1, four bytes)
// holding "open interval" (1), the form nft reads back as "addr/len" or
// "first-last" up to the top address.
constexpr unsigned char kOpenIntervalUserData[] = {0x01, 0x04, 0x01, 0x00, 0x00, 0x00};

struct mnl_closer {
  void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};

void put_key(nlmsghdr *nlh, nft_addr a, bool ipv6) {
  unsigned char key[16];
  size_t n = ipv6 ? 16 : 4;
  for (size_t i = n; i-- > 0; a >>= 8) key[i] = static_cast<unsigned char>(a & 0xff);
  nlattr *k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
  mnl_attr_put(nlh, NFTA_DATA_VALUE, n, key);
  mnl_attr_nest_end(nlh, k);
}

class batch_writer {
 public:
  batch_writer(const char *table, const char *set, char *buf) : table_(table), set_(set), buf_(buf) {}

  void control(uint16_t type) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_ + len_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq_;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(NFNL_SUBSYS_NFTABLES);
    len_ += nlh->nlmsg_len;
  }

  void element(nft_addr key, bool ipv6, bool end, bool open) {
    if (nlh_ && mnl_nlmsg_get_payload_tail(nlh_) > reinterpret_cast<char *>(list_) + kMessageElementBytes) close();
    if (!nlh_) open_message();
    nlattr *e = mnl_attr_nest_start(nlh_, NFTA_LIST_ELEM);
    put_key(nlh_, key, ipv6);
    if (end) mnl_attr_put_u32(nlh_, NFTA_SET_ELEM_FLAGS, htonl(NFT_SET_ELEM_INTERVAL_END));
    if (open) mnl_attr_put(nlh_, NFTA_SET_ELEM_USERDATA, sizeof kOpenIntervalUserData, kOpenIntervalUserData);
    mnl_attr_nest_end(nlh_, e);
  }

  void close() {
    if (!nlh_) return;
    mnl_attr_nest_end(nlh_, list_);
    len_ += nlh_->nlmsg_len;
    nlh_ = nullptr;
    messages_++;
  }

  size_t size() const { return len_; }
  uint32_t messages() const { return messages_; }
  uint32_t first_seq() const { return first_seq_; }

 private:
  void open_message() {
    nlh_ = mnl_nlmsg_put_header(buf_ + len_);
    nlh_->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM;
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK;
    nlh_->nlmsg_seq = ++seq_;
    if (!first_seq_) first_seq_ = seq_;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(nfgenmsg)));
    g->nfgen_family = NFPROTO_INET;
    g->version = NFNETLINK_V0;
    g->res_id = 0;
    mnl_attr_put_strz(nlh_, NFTA_SET_ELEM_LIST_TABLE, table_);
    mnl_attr_put_strz(nlh_, NFTA_SET_ELEM_LIST_SET, set_);
    list_ = mnl_attr_nest_start(nlh_, NFTA_SET_ELEM_LIST_ELEMENTS);
  }

  const char *table_;
  const char *set_;
  char *buf_;
  size_t len_ = 0;
  nlmsghdr *nlh_ = nullptr;
  nlattr *list_ = nullptr;
  uint32_t seq_ = 0;
  uint32_t first_seq_ = 0;
  uint32_t messages_ = 0;
};

int fail(std::string *err, const std::string &what, int code) {
  if (err) *err = what + ": " + strerror(code);
  return -1;
}

// Waits for one acknowledgement per element message; the first error ends
// the wait (the kernel has then dropped the whole transaction).
int read_acks(mnl_socket *nl, uint32_t first_seq, uint32_t messages, std::string *err) {
  unsigned portid = mnl_socket_get_portid(nl);
  std::unique_ptr<char[]> buf(new char[MNL_SOCKET_BUFFER_SIZE]);
  uint32_t acked = 0;
  while (acked < messages) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.get(), MNL_SOCKET_BUFFER_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err, "reading the answer of nftables", errno == EAGAIN ? ETIMEDOUT : errno);
    int len = static_cast<int>(n);
    for (auto *nlh = reinterpret_cast<nlmsghdr *>(buf.get()); mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_pid != portid || nlh->nlmsg_type != NLMSG_ERROR) continue;
      if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return fail(err, "short answer from nftables", EBADMSG);
      const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
      if (e->error != 0) return fail(err, "nftables refused the elements", -e->error);
      if (nlh->nlmsg_seq >= first_seq && nlh->nlmsg_seq < first_seq + messages) acked++;
    }
  }
  return 0;
}

}  // namespace

int nft_netlink_load_intervals(const char *table, const char *set, bool ipv6, const std::vector<nft_interval> &v, std::string *err) {
  if (err) err->clear();
  // The kernel's own limit on names, and what the message bound allows for.
  if (!table || !set || strnlen(table, NFT_NAME_MAXLEN) >= NFT_NAME_MAXLEN || strnlen(set, NFT_NAME_MAXLEN) >= NFT_NAME_MAXLEN)
    return fail(err, "table or set name", ENAMETOOLONG);
  if (v.empty()) return 0;
  size_t elements = 2 * v.size() + 1;
  size_t bound = elements * kElementBytesMax + (elements * kElementBytesMax / kMessageElementBytes + 3) * kMessageOverhead;
  // Left uninitialised: only the pages the messages fill are ever touched.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[bound]);
  if (!buf) return fail(err, "building the element messages", ENOMEM);

  batch_writer w(table, set, buf.get());
  w.control(NFNL_MSG_BATCH_BEGIN);
  if (v.front().first != 0) w.element(0, ipv6, true, false);
  for (const nft_interval &i : v) {
    bool open = i.last == nft_addr_max(ipv6);
    w.element(i.first, ipv6, false, open);
    if (!open) w.element(i.last + 1, ipv6, true, false);
  }
  w.close();
  w.control(NFNL_MSG_BATCH_END);

  std::unique_ptr<mnl_socket, mnl_closer> nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl) return fail(err, "opening the nftables socket", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(err, "binding the nftables socket", errno);
  int fd = mnl_socket_get_fd(nl.get());
  int one = 1;
  // Refusals come back without a copy of the (large) message they refuse.
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // The whole transaction is one datagram: the send buffer must hold it, and
  // the receive buffer every acknowledgement.
  int sndbuf = static_cast<int>(std::min<size_t>(w.size() + 65536, INT32_MAX / 2));
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  int rcvbuf = static_cast<int>(w.messages()) * 2048 + 65536;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  timeval tv{kReplyTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  if (mnl_socket_sendto(nl.get(), buf.get(), w.size()) < 0) return fail(err, "sending the element messages", errno);
  buf.reset();
  return read_acks(nl.get(), w.first_seq(), w.messages(), err);
}
