// Placeholder entries: the sentinel proxies providers put into a
// subscription to carry a notice rather than a server.
#include "proxy/subscription_placeholder.h"

#include <strings.h>

#include <string>

#include "platform/work_count.h"
#include "proxy/subscription_text.h"

int subscription_is_placeholder_proxy(const ProxyConfig *proxy) {
  if (!proxy) return 0;
  if (strcasecmp(proxy->sni.c_str(), "fake_ip_for_sub_link") == 0) return 1;
  const std::string &server = proxy->server;
  if (server.empty()) return 0;
  if (proxy->port <= 0 || server == "0.0.0.0") return 1;
  work_count(work_reader::subscription, 5 * server.size());
  if (server.find_first_of(".:") != std::string::npos) return 0;
  if (server.find_first_not_of("0123456789") == std::string::npos) return 1;
  std::string folded = subscription_text_fold(server);
  return folded.find("happkeyshub") != std::string::npos || folded.find("supportbot") != std::string::npos ? 1 : 0;
}
