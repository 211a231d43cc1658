// The netlink element loader (see nft_netlink_elements.h). An interval set
// holds each interval as a start element and an end element one past its
// last address (flagged as an interval end); a set that does not begin at
// address 0 opens with an end element at 0, and an interval that reaches the
// top of the address space has no end element but carries the "open
// interval" mark in its user data, exactly as nft writes them. A long list
// goes in as several transactions of one chunk each; when one is refused,
// the chunks already in are removed again.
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

#include "firewall/nft_load_window.h"
#include "platform/fallible_alloc.h"

namespace {

// The element list of one message is a netlink attribute: 16 bits of length.
constexpr size_t kMessageElementBytes = 60000;
// Start or end element of the largest kind: list entry, key, flags, user data.
constexpr size_t kElementBytesMax = 4 + (4 + 4 + 16) + 8 + (4 + 8);
constexpr size_t kMessageOverhead = 1024;  // headers and two names of under NFT_NAME_MAXLEN bytes
constexpr size_t kChunkIntervals = NFT_NETLINK_CHUNK_INTERVALS;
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
  batch_writer(const char *table, const char *set, char *buf, uint32_t seq) : table_(table), set_(set), buf_(buf), seq_(seq) {}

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

  void element(uint16_t type, nft_addr key, bool ipv6, bool end, bool open) {
    if (nlh_ && mnl_nlmsg_get_payload_tail(nlh_) > reinterpret_cast<char *>(list_) + kMessageElementBytes) close();
    if (!nlh_) open_message(type);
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
  uint32_t last_seq() const { return seq_; }

 private:
  void open_message(uint16_t type) {
    nlh_ = mnl_nlmsg_put_header(buf_ + len_);
    nlh_->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0);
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
  uint32_t seq_;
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


// One netlink socket sending the transactions of a load, chunk by chunk,
// through one message buffer sized for a chunk.
class chunk_loader {
 public:
  chunk_loader(const char *table, const char *set, const nft_interval_list &v)
      : table_(table), set_(set), ipv6_(v.ipv6()), v_(v) {}

  int open(std::string *err) {
    size_t elements = 2 * std::min(v_.size(), kChunkIntervals) + 1;
    size_t bytes = elements * kElementBytesMax;
    capacity_ = bytes + (bytes / kMessageElementBytes + 3) * kMessageOverhead;
    // Asked first: a refusal is this load's failure, not the process's.
    if (!alloc_can_hold(capacity_)) return fail(err, "building the element messages", ENOMEM);
    // Left uninitialised: only the pages the messages fill are ever touched.
    buf_.reset(new char[capacity_]);
    nl_.reset(mnl_socket_open(NETLINK_NETFILTER));
    if (!nl_) return fail(err, "opening the nftables socket", errno);
    if (mnl_socket_bind(nl_.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(err, "binding the nftables socket", errno);
    int fd = mnl_socket_get_fd(nl_.get());
    int one = 1;
    // Refusals come back without a copy of the (large) message they refuse.
    setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // A transaction is one datagram: the send buffer must hold a chunk's,
    // and the receive buffer every acknowledgement of it.
    int sndbuf = static_cast<int>(std::min<size_t>(capacity_ + 65536, INT32_MAX / 2));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    int rcvbuf = static_cast<int>(capacity_ / kMessageElementBytes + 3) * 2048 + 65536;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{kReplyTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return 0;
  }

  // Adds (NFT_MSG_NEWSETELEM) or removes (NFT_MSG_DELSETELEM) the intervals
  // [from, to) as one transaction.
  int transaction(uint16_t type, size_t from, size_t to, std::string *err) {
    batch_writer w(table_, set_, buf_.get(), seq_);
    w.control(NFNL_MSG_BATCH_BEGIN);
    // The set's elements below the first interval: only the first chunk
    // writes that end element, as nft does for the whole set.
    if (from == 0 && v_[0].first != 0) w.element(type, 0, ipv6_, true, false);
    for (size_t k = from; k < to; k++) {
      const nft_interval i = v_[k];
      bool open = i.last == nft_addr_max(ipv6_);
      w.element(type, i.first, ipv6_, false, open);
      if (!open) w.element(type, i.last + 1, ipv6_, true, false);
    }
    w.close();
    w.control(NFNL_MSG_BATCH_END);
    seq_ = w.last_seq();
    if (mnl_socket_sendto(nl_.get(), buf_.get(), w.size()) < 0) return fail(err, "sending the element messages", errno);
    return read_acks(nl_.get(), w.first_seq(), w.messages(), err);
  }

 private:
  const char *table_;
  const char *set_;
  bool ipv6_;
  const nft_interval_list &v_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  std::unique_ptr<mnl_socket, mnl_closer> nl_;
  uint32_t seq_ = 0;
};

}  // namespace

int nft_netlink_load_intervals(const char *table, const char *set, const nft_interval_list &v, std::string *err) {
  if (err) err->clear();
  // The kernel's own limit on names, and what the message bound allows for.
  if (!table || !set || strnlen(table, NFT_NAME_MAXLEN) >= NFT_NAME_MAXLEN || strnlen(set, NFT_NAME_MAXLEN) >= NFT_NAME_MAXLEN)
    return fail(err, "table or set name", ENAMETOOLONG);
  if (v.empty()) return 0;
  nft_load_window window;
  chunk_loader loader(table, set, v);
  if (loader.open(err) != 0) return -1;
  for (size_t from = 0; from < v.size(); from += kChunkIntervals) {
    size_t to = std::min(v.size(), from + kChunkIntervals);
    if (loader.transaction(NFT_MSG_NEWSETELEM, from, to, err) == 0) continue;
    // The chunks before this one are in: take them out again, so the set
    // holds what it held before the load.
    for (size_t undo = 0; undo < from; undo += kChunkIntervals)
      if (loader.transaction(NFT_MSG_DELSETELEM, undo, std::min(from, undo + kChunkIntervals), nullptr) != 0) {
        if (err) *err += " (and the elements already added could not be taken out)";
        break;
      }
    return -1;
  }
  return 0;
}
