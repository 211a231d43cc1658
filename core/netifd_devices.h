// The layer-3 devices of the interfaces netifd knows, from one
// `ubus call network.interface dump` (the platform's one call for every
// interface), asked at the first lookup: a configuration load or a build
// asks the bus once, however many names it resolves and however often they
// repeat. Without the bus, with a reply past its cap or without the memory
// to index it, netifd knows no interface and the callers fall back as for
// a name it does not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_texts.h"

class netifd_devices {
 public:
  // The interface's `l3_device`, else (missing or empty) its `device`, when
  // that is an interface name; nullptr otherwise.
  const std::string *find(std::string_view iface);

 private:
  void dump();

  bool dumped_ = false;
  unique_texts interfaces_;
  std::vector<std::string> devices_;  // by interface
};
