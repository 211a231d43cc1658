// A listener of the nftables netlink group in a network namespace of its
// own, for the length of a run. The kernel asks whether anything on the
// machine listens to the group, in any namespace, and then builds a message
// for every rule, set and element a commit adds (delivered only in the
// committing namespace: here to nobody). With one held open every load pays
// for those messages whatever else runs on the machine (other routers'
// daemons on a shared one come and go), so a figure taken in this state is
// the same from one run to the next.
#pragma once

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

class foreign_nft_listener {
 public:
  // Ready when the constructor returns: the child has bound its socket.
  foreign_nft_listener() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
      const int fd = unshare(CLONE_NEWNET) == 0 ? socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER) : -1;
      const char ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~foreign_nft_listener() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  foreign_nft_listener(const foreign_nft_listener &) = delete;
  foreign_nft_listener &operator=(const foreign_nft_listener &) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};
