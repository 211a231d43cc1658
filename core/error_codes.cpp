// Messages of the shared error codes.
#include "core/error_codes.h"

#include <algorithm>
#include <iterator>

namespace {

struct error_entry {
  int code;
  const char *text;
};

// Sorted by code so the lookup can bisect.
constexpr error_entry k_errors[] = {
    {ERROR_SUCCESS, "Success"},
    {ERROR_UNKNOWN, "Unknown error"},
    {ERROR_INVALID_ARGS, "Invalid arguments"},
    {ERROR_NULL_POINTER, "NULL pointer"},
    {ERROR_MEMORY, "Memory allocation failed"},
    {ERROR_IO, "I/O error"},
    {ERROR_TIMEOUT, "Operation timed out"},
    {ERROR_NOT_FOUND, "Not found"},
    {ERROR_PERMISSION, "Permission denied"},
    {ERROR_BUFFER_OVERFLOW, "Buffer overflow"},
    {ERROR_NOT_IMPLEMENTED, "Not implemented"},
    {ERROR_ALREADY_EXISTS, "Already exists"},
    {ERROR_NOT_INITIALIZED, "Not initialized"},
    {ERROR_ALREADY_INITIALIZED, "Already initialized"},
    {ERROR_CONFIG_LOAD, "Failed to load configuration"},
    {ERROR_CONFIG_PARSE, "Failed to parse configuration"},
    {ERROR_CONFIG_VALIDATION, "Configuration validation failed"},
    {ERROR_CONFIG_SAVE, "Failed to save configuration"},
    {ERROR_CONFIG_SECTION_NOT_FOUND, "Configuration section not found"},
    {ERROR_CONFIG_INVALID_VALUE, "Invalid configuration value"},
    {ERROR_CONFIG_MISSING_REQUIRED, "Missing required configuration"},
    {ERROR_UCI_LOAD, "Failed to load UCI package"},
    {ERROR_UCI_GET, "Failed to get UCI option"},
    {ERROR_UCI_SET, "Failed to set UCI option"},
    {ERROR_UCI_COMMIT, "Failed to commit UCI changes"},
    {ERROR_SINGBOX_START, "Failed to start sing-box"},
    {ERROR_SINGBOX_STOP, "Failed to stop sing-box"},
    {ERROR_SINGBOX_CONFIG, "Invalid sing-box configuration"},
    {ERROR_SINGBOX_NOT_RUNNING, "Sing-box is not running"},
    {ERROR_SINGBOX_ALREADY_RUNNING, "Sing-box is already running"},
    {ERROR_SINGBOX_VALIDATION, "Sing-box config validation failed"},
    {ERROR_SINGBOX_OUTBOUND, "Failed to create sing-box outbound"},
    {ERROR_SINGBOX_INBOUND, "Failed to create sing-box inbound"},
    {ERROR_SINGBOX_DNS, "Failed to configure sing-box DNS"},
    {ERROR_SINGBOX_ROUTE, "Failed to configure sing-box routes"},
    {ERROR_NFT, "NFTables error"},
    {ERROR_NFT_TABLE_CREATE, "Failed to create NFT table"},
    {ERROR_NFT_TABLE_DELETE, "Failed to delete NFT table"},
    {ERROR_NFT_CHAIN_CREATE, "Failed to create NFT chain"},
    {ERROR_NFT_CHAIN_DELETE, "Failed to delete NFT chain"},
    {ERROR_NFT_RULE_ADD, "Failed to add NFT rule"},
    {ERROR_NFT_RULE_DELETE, "Failed to delete NFT rule"},
    {ERROR_NFT_SET_CREATE, "Failed to create NFT set"},
    {ERROR_NFT_SET_DELETE, "Failed to delete NFT set"},
    {ERROR_NFT_ELEMENT_ADD, "Failed to add NFT element"},
    {ERROR_NFT_TPROXY, "Failed to setup TPROXY"},
    {ERROR_DNS, "DNS error"},
    {ERROR_DNS_CONFIGURE, "Failed to configure DNS"},
    {ERROR_DNS_BACKUP, "Failed to backup DNS config"},
    {ERROR_DNS_RESTORE, "Failed to restore DNS config"},
    {ERROR_DNS_RELOAD, "Failed to reload DNS"},
    {ERROR_DNS_RESTART_DNSMASQ, "Failed to restart dnsmasq"},
    {ERROR_ROUTING, "Routing error"},
    {ERROR_ROUTING_RULE_ADD, "Failed to add routing rule"},
    {ERROR_ROUTING_RULE_DELETE, "Failed to delete routing rule"},
    {ERROR_ROUTING_ROUTE_ADD, "Failed to add route"},
    {ERROR_ROUTING_ROUTE_DELETE, "Failed to delete route"},
    {ERROR_ROUTING_TABLE, "Failed to setup routing table"},
    {ERROR_PROXY_PARSE, "Failed to parse proxy"},
    {ERROR_PROXY_INVALID_URL, "Invalid proxy URL"},
    {ERROR_PROXY_INVALID_PROTOCOL, "Invalid proxy protocol"},
    {ERROR_PROXY_MISSING_SERVER, "Missing proxy server"},
    {ERROR_PROXY_MISSING_PORT, "Missing proxy port"},
    {ERROR_PROXY_MISSING_UUID, "Missing proxy UUID"},
    {ERROR_PROXY_MISSING_PASSWORD, "Missing proxy password"},
    {ERROR_PROXY_INVALID_JSON, "Invalid proxy JSON"},
    {ERROR_PROXY_UNSUPPORTED_PROTOCOL, "Unsupported proxy protocol"},
    {ERROR_SUBSCRIPTION_FETCH, "Failed to fetch subscription"},
    {ERROR_SUBSCRIPTION_PARSE, "Failed to parse subscription"},
    {ERROR_NETWORK, "Network error"},
    {ERROR_NETWORK_UNREACHABLE, "Network unreachable"},
    {ERROR_NETWORK_TIMEOUT, "Network timeout"},
    {ERROR_NETWORK_CONNECTION_REFUSED, "Connection refused"},
    {ERROR_HTTP_REQUEST, "HTTP request failed"},
    {ERROR_HTTP_RESPONSE, "HTTP response error"},
    {ERROR_HTTP_CURL_INIT, "Failed to initialize CURL"},
    {ERROR_HTTP_RETRY, "HTTP response requires retry"},
    {ERROR_JSON, "JSON error"},
    {ERROR_JSON_PARSE, "Failed to parse JSON"},
    {ERROR_JSON_CREATE, "Failed to create JSON object"},
    {ERROR_JSON_ADD_FIELD, "Failed to add JSON field"},
    {ERROR_JSON_GET_FIELD, "Failed to get JSON field"},
    {ERROR_JSON_INVALID_TYPE, "Invalid JSON type"},
    {ERROR_JSON_WRITE, "Failed to write JSON"},
    {ERROR_SYSTEM, "System error"},
    {ERROR_SYSTEM_COMMAND, "Command execution failed"},
    {ERROR_SYSTEM_FORK, "Fork failed"},
    {ERROR_FILE_OPEN, "Failed to open file"},
    {ERROR_FILE_READ, "Failed to read file"},
    {ERROR_FILE_WRITE, "Failed to write file"},
    {ERROR_DIR_CREATE, "Failed to create directory"},
    {ERROR_CRON, "Cron error"},
    {ERROR_CRON_INSTALL, "Failed to install cron job"},
    {ERROR_CRON_REMOVE, "Failed to remove cron job"},
};

}  // namespace

const char *error_code_to_string(int code) {
  const auto *end = std::end(k_errors);
  const auto *it = std::lower_bound(std::begin(k_errors), end, code,
                                    [](const error_entry &e, int c) { return e.code < c; });
  if (it == end || it->code != code) return "Unknown error code";
  return it->text;
}
