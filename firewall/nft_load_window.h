// A window around our own bulk loads of set elements. The kernel announces
// every element of a load to each listener of the nftables netlink group:
// hundreds of thousands of messages for a long list, which cost kernel time
// and overflow the daemon's own event monitor. Whoever owns such a listener
// installs the hooks and steps out of the group while a window is open.
// Windows nest (a counter): the hooks run only when the outermost one opens
// and closes. Any thread may open one; the hooks run under this unit's lock,
// one at a time, so they must be short and must never open a window.
#pragma once

struct nft_load_window_hooks {
  void (*begins)() = nullptr;  // before the first load of the outermost window
  void (*ends)() = nullptr;    // after its last load
};

// Installs the hooks (empty ones remove them).
void nft_load_window_install(nft_load_window_hooks hooks);

// Open from construction to destruction.
class nft_load_window {
 public:
  nft_load_window();
  ~nft_load_window();
  nft_load_window(const nft_load_window &) = delete;
  nft_load_window &operator=(const nft_load_window &) = delete;
};
