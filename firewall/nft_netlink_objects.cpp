// The netlink object queries (see nft_netlink_objects.h): a get of one named
// object answered by the kernel with that object's own message, and dumps of
// the chains and of the sets of a family filtered to one table. Set
// messages carry the set's description, never its elements.
#include "firewall/nft_netlink_objects.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// An answer the kernel owes arrives inside its own processing of the
// request; the time-out only guards against one that never comes.
constexpr time_t kReplyTimeoutSeconds = 10;
// Room for one datagram of a dump, as libmnl advises for dumps.
constexpr size_t kReceiveBytes = 32768;
// A dump the ruleset changed under is asked again, this often at most.
constexpr int kDumpAttempts = 3;

struct mnl_closer {
  void operator()(mnl_socket *s) const { mnl_socket_close(s); }
};

int fail(std::string *err, const std::string &what, int code) {
  if (err) *err = what + ": " + strerror(code);
  return -1;
}

// The nfproto number of an nft family name, or -1.
int family_number(const std::string &family) {
  static const struct {
    const char *name;
    int number;
  } kFamilies[] = {{"inet", NFPROTO_INET}, {"ip", NFPROTO_IPV4},     {"ip6", NFPROTO_IPV6},
                   {"arp", NFPROTO_ARP},   {"bridge", NFPROTO_BRIDGE}, {"netdev", NFPROTO_NETDEV}};
  for (const auto &f : kFamilies)
    if (family == f.name) return f.number;
  return -1;
}

bool name_fits(const std::string &name) { return !name.empty() && name.size() < NFT_NAME_MAXLEN && name.find('\0') == std::string::npos; }

nlmsghdr *put_request(char *buf, uint16_t type, uint16_t flags, int family, uint32_t seq) {
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  g->nfgen_family = static_cast<uint8_t>(family);
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  return nlh;
}

// Calls `f` with each top-level attribute of an nftables message.
template <typename F>
void for_each_attr(const nlmsghdr *nlh, F f) {
  const char *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto *a = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
       mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char *>(a))); a = mnl_attr_next(a))
    f(const_cast<nlattr *>(a));
}

// The string attribute `type` of a reply, or empty.
std::string string_attr(const nlmsghdr *nlh, uint16_t type) {
  std::string value;
  for_each_attr(nlh, [&](nlattr *a) {
    if (mnl_attr_get_type(a) == type && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) value = mnl_attr_get_str(a);
  });
  return value;
}

// Sends one request and hands every answer message to `cb` until the
// kernel ends the exchange: 0, or -1 with errno from the kernel or the
// socket.
int exchange(const nlmsghdr *request, mnl_cb_t cb, void *data) {
  std::unique_ptr<mnl_socket, mnl_closer> nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return -1;
  timeval tv{kReplyTimeoutSeconds, 0};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (mnl_socket_sendto(nl.get(), request, request->nlmsg_len) < 0) return -1;
  const unsigned portid = mnl_socket_get_portid(nl.get());
  std::unique_ptr<char[]> buf(new char[kReceiveBytes]);
  int ret;
  do {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.get(), kReceiveBytes);
    if (n < 0 && errno == EINTR) {
      ret = MNL_CB_OK;
      continue;
    }
    if (n < 0) {
      if (errno == EAGAIN) errno = ETIMEDOUT;
      return -1;
    }
    ret = mnl_cb_run(buf.get(), static_cast<size_t>(n), request->nlmsg_seq, portid, cb, data);
  } while (ret > MNL_CB_STOP);
  return ret < 0 ? -1 : 0;
}

struct get_answer {
  nft_object_kind kind;
  nft_object_info info;
};

int get_callback(const nlmsghdr *nlh, void *data) {
  auto *answer = static_cast<get_answer *>(data);
  const uint16_t handle_attr = answer->kind == nft_object_kind::table   ? uint16_t{NFTA_TABLE_HANDLE}
                               : answer->kind == nft_object_kind::chain ? uint16_t{NFTA_CHAIN_HANDLE}
                                                                        : uint16_t{NFTA_SET_HANDLE};
  for_each_attr(nlh, [&](nlattr *a) {
    if (mnl_attr_get_type(a) == handle_attr && mnl_attr_validate(a, MNL_TYPE_U64) >= 0)
      answer->info.handle = be64toh(mnl_attr_get_u64(a));
    if (answer->kind == nft_object_kind::table && mnl_attr_get_type(a) == NFTA_TABLE_USE && mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
      answer->info.use = ntohl(mnl_attr_get_u32(a));
  });
  return MNL_CB_OK;
}

struct names_answer {
  const char *table;
  uint16_t table_attr, name_attr;
  std::vector<std::string> *names;
};

int names_callback(const nlmsghdr *nlh, void *data) {
  auto *answer = static_cast<names_answer *>(data);
  if (string_attr(nlh, answer->table_attr) != answer->table) return MNL_CB_OK;
  // Anonymous sets belong to the rules that hold them; nft never lists them.
  if (answer->name_attr == NFTA_SET_NAME) {
    bool anonymous = false;
    for_each_attr(nlh, [&](nlattr *a) {
      if (mnl_attr_get_type(a) == NFTA_SET_FLAGS && mnl_attr_validate(a, MNL_TYPE_U32) >= 0)
        anonymous = (ntohl(mnl_attr_get_u32(a)) & NFT_SET_ANONYMOUS) != 0;
    });
    if (anonymous) return MNL_CB_OK;
  }
  std::string name = string_attr(nlh, answer->name_attr);
  if (!name.empty()) answer->names->push_back(std::move(name));
  return MNL_CB_OK;
}

// Every chain (or set) of `table` in the family, asked again while the
// ruleset keeps changing under the dump.
int dump_names(int family, const char *table, bool sets, std::vector<std::string> &out) {
  char request[MNL_SOCKET_BUFFER_SIZE];
  for (int attempt = 0; attempt < kDumpAttempts; attempt++) {
    out.clear();
    const uint16_t table_attr = sets ? uint16_t{NFTA_SET_TABLE} : uint16_t{NFTA_CHAIN_TABLE};
    const uint16_t name_attr = sets ? uint16_t{NFTA_SET_NAME} : uint16_t{NFTA_CHAIN_NAME};
    nlmsghdr *nlh = put_request(request, sets ? uint16_t{NFT_MSG_GETSET} : uint16_t{NFT_MSG_GETCHAIN}, NLM_F_DUMP, family,
                                static_cast<uint32_t>(time(nullptr)));
    mnl_attr_put_strz(nlh, table_attr, table);
    names_answer answer{table, table_attr, name_attr, &out};
    if (exchange(nlh, names_callback, &answer) == 0) return 0;
    if (errno != EINTR) return -1;
  }
  return -1;
}

// The comment a rule's user data carries (nft's type-length-value
// records; the comment is record 0, NUL-terminated), or empty.
std::string rule_comment(const nlattr *udata) {
  constexpr uint8_t kCommentRecord = 0;
  const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(udata));
  const uint8_t *end = p + mnl_attr_get_payload_len(udata);
  while (end - p >= 2 && end - p - 2 >= p[1]) {
    const uint8_t type = p[0], len = p[1];
    if (type == kCommentRecord && len > 0) {
      std::string comment(reinterpret_cast<const char *>(p + 2), strnlen(reinterpret_cast<const char *>(p + 2), len));
      // One line per rule, and "#" starts the handle: neither may come from
      // the comment.
      for (char &ch : comment)
        if (ch == '#' || static_cast<unsigned char>(ch) < 0x20) ch = '?';
      return comment;
    }
    p += 2 + len;
  }
  return {};
}

struct rules_answer {
  const char *table, *chain;
  std::string *out;
};

int rules_callback(const nlmsghdr *nlh, void *data) {
  auto *answer = static_cast<rules_answer *>(data);
  if (string_attr(nlh, NFTA_RULE_TABLE) != answer->table || string_attr(nlh, NFTA_RULE_CHAIN) != answer->chain) return MNL_CB_OK;
  uint64_t handle = 0;
  std::string comment;
  for_each_attr(nlh, [&](nlattr *a) {
    if (mnl_attr_get_type(a) == NFTA_RULE_HANDLE && mnl_attr_validate(a, MNL_TYPE_U64) >= 0) handle = be64toh(mnl_attr_get_u64(a));
    if (mnl_attr_get_type(a) == NFTA_RULE_USERDATA) comment = rule_comment(a);
  });
  if (!comment.empty()) *answer->out += "comment \"" + comment + "\" ";
  *answer->out += "# handle " + std::to_string(handle) + "\n";
  return MNL_CB_OK;
}

}  // namespace

std::string nft_object_text(const nft_object &o) {
  const char *kind = o.kind == nft_object_kind::table ? "table" : o.kind == nft_object_kind::chain ? "chain" : "set";
  std::string text = std::string(kind) + " " + o.family + " " + o.table;
  if (o.kind != nft_object_kind::table) text += " " + o.name;
  return text;
}

int nft_netlink_get(const nft_object &o, nft_object_info *info, std::string *err) {
  if (err) err->clear();
  const int family = family_number(o.family);
  if (family < 0) return fail(err, "nft family " + o.family, EAFNOSUPPORT);
  if (!name_fits(o.table) || (o.kind != nft_object_kind::table && !name_fits(o.name))) return fail(err, nft_object_text(o), EINVAL);
  char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr *nlh;
  switch (o.kind) {
    case nft_object_kind::table:
      nlh = put_request(request, NFT_MSG_GETTABLE, NLM_F_ACK, family, static_cast<uint32_t>(time(nullptr)));
      mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, o.table.c_str());
      break;
    case nft_object_kind::chain:
      nlh = put_request(request, NFT_MSG_GETCHAIN, NLM_F_ACK, family, static_cast<uint32_t>(time(nullptr)));
      mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, o.table.c_str());
      mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, o.name.c_str());
      break;
    default:
      nlh = put_request(request, NFT_MSG_GETSET, NLM_F_ACK, family, static_cast<uint32_t>(time(nullptr)));
      mnl_attr_put_strz(nlh, NFTA_SET_TABLE, o.table.c_str());
      mnl_attr_put_strz(nlh, NFTA_SET_NAME, o.name.c_str());
      break;
  }
  get_answer answer{o.kind, {}};
  if (exchange(nlh, get_callback, &answer) != 0) {
    if (errno == ENOENT) return 0;
    return fail(err, "asking nftables for " + nft_object_text(o), errno);
  }
  if (info) *info = answer.info;
  return 1;
}

int nft_netlink_table_names(const char *family, const char *table, nft_table_names &out, std::string *err) {
  out = {};
  const int present = nft_netlink_get({nft_object_kind::table, family ? family : "", table ? table : "", ""}, nullptr, err);
  if (present != 1) return present;
  if (dump_names(family_number(family), table, false, out.chains) != 0 || dump_names(family_number(family), table, true, out.sets) != 0) {
    out = {};
    return fail(err, std::string("listing the chains and sets of table ") + family + " " + table, errno);
  }
  return 1;
}

int nft_netlink_chain_rules(const char *family, const char *table, const char *chain, std::string &out, std::string *err) {
  out.clear();
  const int present = nft_netlink_get({nft_object_kind::chain, family ? family : "", table ? table : "", chain ? chain : ""}, nullptr, err);
  if (present != 1) return present;
  char request[MNL_SOCKET_BUFFER_SIZE];
  for (int attempt = 0; attempt < kDumpAttempts; attempt++) {
    out.clear();
    nlmsghdr *nlh = put_request(request, NFT_MSG_GETRULE, NLM_F_DUMP, family_number(family), static_cast<uint32_t>(time(nullptr)));
    mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, table);
    mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain);
    rules_answer answer{table, chain, &out};
    if (exchange(nlh, rules_callback, &answer) == 0) return 1;
    if (errno != EINTR) break;
  }
  out.clear();
  return fail(err, std::string("listing the rules of chain ") + family + " " + table + " " + chain, errno);
}
