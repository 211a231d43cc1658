// The method table of the bus object `kestrelix`: 55 methods in a fixed
// order, each with its argument policy (every argument optional at the bus
// level; the handler decides).
#include "daemon/ubus_methods.h"

#include <iterator>

#include "daemon/auto_install_methods.h"
#include "daemon/certificate_methods.h"
#include "daemon/clash_methods.h"
#include "daemon/custom_editor_methods.h"
#include "daemon/diagnose_methods.h"
#include "daemon/dns_benchmark_methods.h"
#include "daemon/lifecycle_methods.h"
#include "daemon/list_index_methods.h"
#include "daemon/soft_matrix_methods.h"
#include "daemon/status_methods.h"
#include "daemon/ubus_reply.h"
#include "daemon/zapret_worker.h"
#include "platform/ubus_client.h"

namespace {

constexpr blobmsg_policy kReloadPolicy[] = {{"scope", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kDnsPairPolicy[] = {{"main_type", BLOBMSG_TYPE_STRING},
                                             {"main_server", BLOBMSG_TYPE_STRING},
                                             {"bootstrap_type", BLOBMSG_TYPE_STRING},
                                             {"bootstrap_server", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kDnsAckPolicy[] = {{"report_id", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kPremiumPolicy[] = {{"interface", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kAutoInstallPolicy[] = {{"expect_reload", BLOBMSG_TYPE_STRING},
                                                 {"reset_sections_state", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kDiagnosePolicy[] = {{"check", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kClashProxyPolicy[] = {{"path", BLOBMSG_TYPE_STRING},
                                                {"method", BLOBMSG_TYPE_STRING},
                                                {"body", BLOBMSG_TYPE_STRING},
                                                {"timeout_ms", BLOBMSG_TYPE_INT32}};
constexpr blobmsg_policy kFptnProxyPolicy[] = {{"section", BLOBMSG_TYPE_STRING}, {"role", BLOBMSG_TYPE_STRING},
                                               {"path", BLOBMSG_TYPE_STRING},    {"method", BLOBMSG_TYPE_STRING},
                                               {"body", BLOBMSG_TYPE_STRING},    {"timeout_ms", BLOBMSG_TYPE_INT32}};
constexpr blobmsg_policy kClashSelectPolicy[] = {{"selector", BLOBMSG_TYPE_STRING}, {"member", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kKindContentPolicy[] = {{"kind", BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kNameContentPolicy[] = {{"name", BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kKindPolicy[] = {{"kind", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy kCertificatePolicy[] = {{"format", BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};

template <size_t N>
constexpr ubus_method method(const char *name, ubus_handler_t handler, const blobmsg_policy (&policy)[N]) {
  return {name, handler, policy, static_cast<int>(N)};
}

constexpr ubus_method method(const char *name, ubus_handler_t handler) { return {name, handler}; }

constexpr ubus_method kMethods[] = {
    method("status", ubus_handle_status),
    method("reload", ubus_handle_reload, kReloadPolicy),
    method("check_installed", ubus_handle_check_installed),
    method("notification_transport", ubus_handle_notification_transport),
    method("dns_list_update", ubus_handle_dns_list_update),
    method("dns_benchmark_start", ubus_handle_dns_benchmark_start),
    method("dns_benchmark_status", ubus_handle_dns_benchmark_status),
    method("dns_benchmark_pair_test", ubus_handle_dns_benchmark_pair_test, kDnsPairPolicy),
    method("dns_benchmark_apply", ubus_handle_dns_benchmark_apply, kDnsPairPolicy),
    method("dns_benchmark_cancel", ubus_handle_dns_benchmark_cancel),
    method("dns_benchmark_ack", ubus_handle_dns_benchmark_ack, kDnsAckPolicy),
    method("services_status", ubus_handle_services_status),
    method("community_lists", ubus_handle_community_lists),
    method("community_resources", ubus_handle_community_resources),
    method("geoip_codes", ubus_handle_geoip_codes),
    method("custom_inbounds_status", ubus_handle_custom_inbounds_status),
    method("system_info", ubus_handle_system_info),
    method("nft_tables", ubus_handle_nft_tables),
    method("stop_singbox", ubus_handle_stop_singbox),
    method("start_singbox", ubus_handle_start_singbox),
    method("flush_conntrack", ubus_handle_flush_conntrack),
    method("refresh_zapret2_cv", ubus_handle_refresh_zapret2_cv),
    method("premium_refresh_rescan", ubus_handle_premium_refresh_rescan, kPremiumPolicy),
    method("restore_to_default", ubus_handle_restore_to_default),
    method("reset_defaults", ubus_handle_restore_to_default),
    method("auto_install", ubus_handle_auto_install, kAutoInstallPolicy),
    method("diagnose", ubus_handle_diagnose, kDiagnosePolicy),
    method("transports", ubus_handle_transports),
    method("http_transport", ubus_handle_http_transport),
    method("section_status", ubus_handle_section_status),
    method("singbox_status", ubus_handle_singbox_status),
    method("xray_status", ubus_handle_xray_status),
    method("dhcp_leases", ubus_handle_dhcp_leases),
    method("get_logs", ubus_handle_get_logs),
    method("dscp_capture_start", ubus_handle_dscp_capture_start),
    method("dscp_capture_stop", ubus_handle_dscp_capture_stop),
    method("dscp_capture_status", ubus_handle_dscp_capture_status),
    method("clash_proxy", ubus_handle_clash_proxy, kClashProxyPolicy),
    method("fptn_proxy", ubus_handle_fptn_proxy, kFptnProxyPolicy),
    method("clash_select", ubus_handle_clash_select, kClashSelectPolicy),
    method("clash_traffic", ubus_handle_clash_traffic),
    method("clash_memory", ubus_handle_clash_memory),
    method("clash_ready", ubus_handle_clash_ready),
    method("soft_matrix_catalog", ubus_handle_soft_matrix_catalog),
    method("soft_matrix_get", ubus_handle_soft_matrix_get, kKindContentPolicy),
    method("soft_matrix_validate", ubus_handle_soft_matrix_validate, kKindContentPolicy),
    method("soft_matrix_set", ubus_handle_soft_matrix_set, kKindContentPolicy),
    method("custom_editor_status", ubus_handle_custom_editor_status),
    method("custom_editor_files", ubus_handle_custom_editor_files),
    method("custom_editor_get", ubus_handle_custom_editor_get, kNameContentPolicy),
    method("custom_editor_generate", ubus_handle_custom_editor_generate, kKindPolicy),
    method("custom_editor_validate", ubus_handle_custom_editor_validate, kNameContentPolicy),
    method("custom_editor_save", ubus_handle_custom_editor_save, kNameContentPolicy),
    method("custom_editor_delete", ubus_handle_custom_editor_delete, kNameContentPolicy),
    method("trusttunnel_certificate_import", ubus_trusttunnel_certificate_import, kCertificatePolicy),
};

}  // namespace

const ubus_method *daemon_ubus_methods(int *count) {
  if (count) *count = static_cast<int>(std::size(kMethods));
  return kMethods;
}
