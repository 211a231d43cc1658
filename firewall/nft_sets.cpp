// Set probes of table inet kestrelix and the interfaces of the default routes.
#include "firewall/nft_sets.h"

#include "core/logger.h"
#include "core/netlink_utils.h"
#include "firewall/nft_backend.h"
#include "firewall/nft_manager.h"

int nft_set_exists(const char *table, const char *set) {
  logger_trace_enter("nft_manager", "nft_set_exists");
  if (!table || !set) {
    logger_log(LOG_LEVEL_ERR, "nft_manager", "Invalid arguments");
    return logger_trace_exit("nft_manager", "nft_set_exists", -1);
  }
  if (!nft_name_is_valid(table) || !nft_name_is_valid(set)) return logger_trace_exit("nft_manager", "nft_set_exists", -1);
  std::string err;
  // The set alone: a listing would carry every element it holds.
  int r = nft_backend_current().get({nft_object_kind::set, "inet", table, set}, nullptr, &err);
  if (r < 0 && !err.empty()) logger_log(LOG_LEVEL_DEBUG, "nft_wrapper", "Failed to query nft set %s/%s: %s", table, set, err.c_str());
  return logger_trace_exit("nft_manager", "nft_set_exists", r);
}

int nft_wan_interfaces_from_default_routes(json_ptr &out) {
  out.reset();
  char names[NL_DEFAULT_ROUTE_IFACES_MAX][NL_IFNAME_SIZE] = {};
  int n = nl_default_route_ifaces(names, NL_DEFAULT_ROUTE_IFACES_MAX, 0);
  if (n < 0) {
    logger_log(LOG_LEVEL_ERR, "config_builder", "Failed to query WAN interfaces via default routes");
    return -1;
  }
  out.reset(json_object_new_array());
  if (n == 0) {
    logger_log(LOG_LEVEL_DEBUG, "config_builder", "No WAN interfaces found via default route");
    return 0;
  }
  for (int i = 0; i < n; i++) {
    logger_log(LOG_LEVEL_DEBUG, "config_builder", "WAN interface: %s", names[i]);
    json_object_array_add(out.get(), json_object_new_string(names[i]));
  }
  logger_log(LOG_LEVEL_DEBUG, "config_builder", "Found %d WAN interface(s)", n);
  return n;
}
