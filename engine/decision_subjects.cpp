// The subject catalogue, the xhttp extra key paths and the drop pass.
#include "engine/decision_subjects.h"

#include "platform/json_ptr.h"
#include "proxy/proxy_facts.h"
#include "proxy/xhttp_extra.h"

#include <cstring>

namespace {

// Ids equal row indexes, so lookups by id index directly.
const DecisionSubject kSubjects[PROXY_SUBJECT_COUNT] = {
    {"tls.fingerprint", 0, 0, 0, 1},
    {"tls.utls", 1, 1, 0, 3},
    {"tls.utls.force_alpn", 2, 0, 2, 1},
    {"tls.insecure", 3, 0, 3, 1},
    {"tls.ech", 4, 1, 4, 3},
    {"tls.ech.config", 5, 0, 4, 1},
    {"tls.ech.query_server_name", 6, 0, 6, 1},
    {"tls.certificate_public_key_sha256", 7, 0, 9, 1},
    {"tls.pinned_peer_cert_sha256", 8, 0, 10, 1},
    {"tls.cert_pin", 9, 2, 9, 2},
    {"tls.reality.extras", 10, 1, 7, 2},
    {"tls.reality.spider_x", 11, 0, 7, 1},
    {"tls.reality.pqv", 12, 0, 8, 1},
    {"transport.options", 13, 1, 11, 2},
    {"transport.packet_encoding", 14, 0, 11, 1},
    {"transport.tcp_fast_open", 15, 0, 12, 1},
    {"transport.raw_tcp_header", 16, 0, 13, 1},
    {"transport.xhttp", 17, 1, 14, 4},
    {"transport.xhttp.core", 18, 1, 14, 2},
    {"transport.xhttp.path", 19, 0, 14, 1},
    {"transport.xhttp.host", 20, 0, 15, 1},
    {"transport.xhttp.mode", 21, 0, 16, 1},
    {"transport.xhttp.extra", 22, 0, 17, 1},
    {"transport.xhttp.parameters", 23, 1, 16, 2},
    {"transport.xhttp.headers", 24, 1, 18, 1},
    {"transport.xhttp.padding", 25, 1, 19, 8},
    {"transport.xhttp.padding.x_padding_bytes", 26, 0, 19, 1},
    {"transport.xhttp.padding.x_padding_obfs_mode", 27, 0, 20, 1},
    {"transport.xhttp.padding.no_grpc_header", 28, 0, 21, 1},
    {"transport.xhttp.padding.no_sse_header", 29, 0, 22, 1},
    {"transport.xhttp.padding.x_padding_key", 30, 0, 23, 1},
    {"transport.xhttp.padding.x_padding_header", 31, 0, 24, 1},
    {"transport.xhttp.padding.x_padding_placement", 32, 0, 25, 1},
    {"transport.xhttp.padding.x_padding_method", 33, 0, 26, 1},
    {"transport.xhttp.session", 34, 1, 27, 4},
    {"transport.xhttp.session.session_placement", 35, 0, 27, 1},
    {"transport.xhttp.session.session_key", 36, 0, 28, 1},
    {"transport.xhttp.session.seq_placement", 37, 0, 29, 1},
    {"transport.xhttp.session.seq_key", 38, 0, 30, 1},
    {"transport.xhttp.uplink", 39, 1, 31, 4},
    {"transport.xhttp.uplink.uplink_data_placement", 40, 0, 31, 1},
    {"transport.xhttp.uplink.uplink_data_key", 41, 0, 32, 1},
    {"transport.xhttp.uplink.uplink_http_method", 42, 0, 33, 1},
    {"transport.xhttp.uplink.uplink_chunk_size", 43, 0, 34, 1},
    {"transport.xhttp.stream", 44, 1, 35, 5},
    {"transport.xhttp.stream.sc_max_each_post_bytes", 45, 0, 35, 1},
    {"transport.xhttp.stream.sc_min_posts_interval_ms", 46, 0, 36, 1},
    {"transport.xhttp.stream.sc_stream_up_server_secs", 47, 0, 37, 1},
    {"transport.xhttp.stream.sc_max_buffered_posts", 48, 0, 38, 1},
    {"transport.xhttp.stream.server_max_header_bytes", 49, 0, 39, 1},
    {"transport.xhttp.xmux", 50, 1, 40, 6},
    {"transport.xhttp.xmux.max_concurrency", 51, 0, 40, 1},
    {"transport.xhttp.xmux.c_max_reuse_times", 52, 0, 41, 1},
    {"transport.xhttp.xmux.h_max_request_times", 53, 0, 42, 1},
    {"transport.xhttp.xmux.h_max_reusable_secs", 54, 0, 43, 1},
    {"transport.xhttp.xmux.h_keep_alive_period", 55, 0, 44, 1},
    {"transport.xhttp.xmux.max_connections", 56, 0, 45, 1},
    {"transport.xhttp.download", 57, 1, 46, 1},
    {"transport.xhttp.download.wrapper", 58, 1, 47, 23},
    {"transport.xhttp.download.wrapper.xray_only", 59, 1, 48, 22},
    {"transport.xhttp.download.wrapper.network", 60, 0, 47, 1},
    {"transport.xhttp.download.wrapper.address", 61, 0, 48, 1},
    {"transport.xhttp.download.wrapper.port", 62, 0, 49, 1},
    {"transport.xhttp.download.wrapper.security", 63, 0, 50, 1},
    {"transport.xhttp.download.wrapper.finalmask", 64, 0, 51, 1},
    {"transport.xhttp.download.wrapper.tls_settings", 65, 0, 52, 1},
    {"transport.xhttp.download.wrapper.utls_settings", 66, 0, 53, 1},
    {"transport.xhttp.download.wrapper.reality_settings", 67, 0, 54, 1},
    {"transport.xhttp.download.wrapper.sockopt", 68, 0, 55, 1},
    {"transport.xhttp.download.wrapper.raw_settings", 69, 0, 56, 1},
    {"transport.xhttp.download.wrapper.tcp_settings", 70, 0, 57, 1},
    {"transport.xhttp.download.wrapper.kcp_settings", 71, 0, 58, 1},
    {"transport.xhttp.download.wrapper.grpc_settings", 72, 0, 59, 1},
    {"transport.xhttp.download.wrapper.ws_settings", 73, 0, 60, 1},
    {"transport.xhttp.download.wrapper.http_settings", 74, 0, 61, 1},
    {"transport.xhttp.download.wrapper.httpupgrade_settings", 75, 0, 62, 1},
    {"transport.xhttp.download.wrapper.quic_settings", 76, 0, 63, 1},
    {"transport.xhttp.download.wrapper.ds_settings", 77, 0, 64, 1},
    {"transport.xhttp.download.wrapper.gun_settings", 78, 0, 65, 1},
    {"transport.xhttp.download.wrapper.meek_settings", 79, 0, 66, 1},
    {"transport.xhttp.download.wrapper.hy2_settings", 80, 0, 67, 1},
    {"transport.xhttp.download.wrapper.hysteria_settings", 81, 0, 68, 1},
    {"transport.xhttp.download.wrapper.mekya_settings", 82, 0, 69, 1},
    {"transport.xhttp.download.xhttp", 83, 1, 70, 31},
    {"transport.xhttp.download.xhttp.path", 84, 0, 70, 1},
    {"transport.xhttp.download.xhttp.host", 85, 0, 71, 1},
    {"transport.xhttp.download.xhttp.mode", 86, 0, 72, 1},
    {"transport.xhttp.download.xhttp.headers", 87, 1, 73, 1},
    {"transport.xhttp.download.xhttp.padding", 88, 1, 74, 8},
    {"transport.xhttp.download.xhttp.padding.x_padding_bytes", 89, 0, 74, 1},
    {"transport.xhttp.download.xhttp.padding.x_padding_obfs_mode", 90, 0, 75, 1},
    {"transport.xhttp.download.xhttp.padding.no_grpc_header", 91, 0, 76, 1},
    {"transport.xhttp.download.xhttp.padding.no_sse_header", 92, 0, 77, 1},
    {"transport.xhttp.download.xhttp.padding.x_padding_key", 93, 0, 78, 1},
    {"transport.xhttp.download.xhttp.padding.x_padding_header", 94, 0, 79, 1},
    {"transport.xhttp.download.xhttp.padding.x_padding_placement", 95, 0, 80, 1},
    {"transport.xhttp.download.xhttp.padding.x_padding_method", 96, 0, 81, 1},
    {"transport.xhttp.download.xhttp.session", 97, 1, 82, 4},
    {"transport.xhttp.download.xhttp.session.session_placement", 98, 0, 82, 1},
    {"transport.xhttp.download.xhttp.session.session_key", 99, 0, 83, 1},
    {"transport.xhttp.download.xhttp.session.seq_placement", 100, 0, 84, 1},
    {"transport.xhttp.download.xhttp.session.seq_key", 101, 0, 85, 1},
    {"transport.xhttp.download.xhttp.uplink", 102, 1, 86, 4},
    {"transport.xhttp.download.xhttp.uplink.uplink_data_placement", 103, 0, 86, 1},
    {"transport.xhttp.download.xhttp.uplink.uplink_data_key", 104, 0, 87, 1},
    {"transport.xhttp.download.xhttp.uplink.uplink_http_method", 105, 0, 88, 1},
    {"transport.xhttp.download.xhttp.uplink.uplink_chunk_size", 106, 0, 89, 1},
    {"transport.xhttp.download.xhttp.stream", 107, 1, 90, 5},
    {"transport.xhttp.download.xhttp.stream.sc_max_each_post_bytes", 108, 0, 90, 1},
    {"transport.xhttp.download.xhttp.stream.sc_min_posts_interval_ms", 109, 0, 91, 1},
    {"transport.xhttp.download.xhttp.stream.sc_stream_up_server_secs", 110, 0, 92, 1},
    {"transport.xhttp.download.xhttp.stream.sc_max_buffered_posts", 111, 0, 93, 1},
    {"transport.xhttp.download.xhttp.stream.server_max_header_bytes", 112, 0, 94, 1},
    {"transport.xhttp.download.xhttp.xmux", 113, 1, 95, 6},
    {"transport.xhttp.download.xhttp.xmux.max_concurrency", 114, 0, 95, 1},
    {"transport.xhttp.download.xhttp.xmux.c_max_reuse_times", 115, 0, 96, 1},
    {"transport.xhttp.download.xhttp.xmux.h_max_request_times", 116, 0, 97, 1},
    {"transport.xhttp.download.xhttp.xmux.h_max_reusable_secs", 117, 0, 98, 1},
    {"transport.xhttp.download.xhttp.xmux.h_keep_alive_period", 118, 0, 99, 1},
    {"transport.xhttp.download.xhttp.xmux.max_connections", 119, 0, 100, 1},
    {"xhttp.extra", 120, 2, 17, 1},
    {"transport.http", 121, 1, 101, 4},
    {"transport.http.path", 122, 0, 101, 1},
    {"transport.http.host", 123, 0, 102, 1},
    {"transport.http.method", 124, 0, 103, 1},
    {"transport.http.headers", 125, 0, 104, 1},
    {"transport.h2", 126, 1, 105, 2},
    {"transport.h2.path", 127, 0, 105, 1},
    {"transport.h2.host", 128, 0, 106, 1},
    {"transport.httpupgrade", 129, 1, 107, 3},
    {"transport.httpupgrade.path", 130, 0, 107, 1},
    {"transport.httpupgrade.host", 131, 0, 108, 1},
    {"transport.httpupgrade.headers", 132, 0, 109, 1},
    {"transport.ws", 133, 1, 110, 6},
    {"transport.ws.core", 134, 1, 110, 3},
    {"transport.ws.path", 135, 0, 110, 1},
    {"transport.ws.host", 136, 0, 111, 1},
    {"transport.ws.headers", 137, 0, 112, 1},
    {"transport.ws.early_data", 138, 0, 113, 1},
    {"transport.ws.xray_extra", 139, 1, 114, 2},
    {"transport.ws.accept_proxy_protocol", 140, 0, 114, 1},
    {"transport.ws.heartbeat_period", 141, 0, 115, 1},
    {"transport.kcp", 142, 1, 116, 10},
    {"transport.kcp.seed", 143, 0, 116, 1},
    {"transport.kcp.header", 144, 0, 117, 1},
    {"transport.kcp.mtu", 145, 0, 118, 1},
    {"transport.kcp.tti", 146, 0, 119, 1},
    {"transport.kcp.capacity", 147, 1, 120, 3},
    {"transport.kcp.uplink_capacity", 148, 0, 120, 1},
    {"transport.kcp.downlink_capacity", 149, 0, 121, 1},
    {"transport.kcp.congestion", 150, 0, 122, 1},
    {"transport.kcp.buffers", 151, 1, 123, 2},
    {"transport.kcp.read_buffer_size", 152, 0, 123, 1},
    {"transport.kcp.write_buffer_size", 153, 0, 124, 1},
    {"transport.kcp.finalmask", 154, 0, 125, 1},
    {"transport.grpc.core", 155, 1, 126, 1},
    {"transport.grpc.service_name", 156, 0, 126, 1},
    {"transport.grpc.extended", 157, 1, 127, 5},
    {"transport.grpc.xray_only", 158, 1, 127, 2},
    {"transport.grpc.mode", 159, 0, 127, 1},
    {"transport.grpc.authority", 160, 0, 128, 1},
    {"transport.grpc.idle_timeout", 161, 0, 129, 1},
    {"transport.grpc.health_check_timeout", 162, 0, 130, 1},
    {"transport.grpc.permit_without_stream", 163, 0, 131, 1},
    {"vmess.no_termination_signal", 164, 0, 132, 1},
    {"hysteria2.finalmask", 165, 0, 133, 1},
};

// The objects a key of the xhttp extra sits in, from the extra's top.
enum : uint32_t {
  AT_TOP,
  AT_XMUX,
  AT_DOWNLOAD,
  AT_DOWNLOAD_XMUX,
  AT_DOWNLOAD_SETTINGS,
  AT_DOWNLOAD_SETTINGS_XMUX,
};
constexpr const char *kParents[][3] = {
    {}, {"xmux"}, {"download"}, {"download", "xmux"}, {"download", "xhttp_settings"},
    {"download", "xhttp_settings", "xmux"},
};

// Model field ids 18..100: one key path inside the normalised xhttp extra
// each; the download's own xhttp keys sit at two paths.
struct ExtraKeyPath {
  uint32_t field;
  uint32_t parents;  // a row of kParents
  const char *key;
};

const ExtraKeyPath kExtraPaths[] = {
    {18, AT_TOP, "headers"},
    {19, AT_TOP, "x_padding_bytes"},
    {20, AT_TOP, "x_padding_obfs_mode"},
    {21, AT_TOP, "no_grpc_header"},
    {22, AT_TOP, "no_sse_header"},
    {23, AT_TOP, "x_padding_key"},
    {24, AT_TOP, "x_padding_header"},
    {25, AT_TOP, "x_padding_placement"},
    {26, AT_TOP, "x_padding_method"},
    {27, AT_TOP, "session_placement"},
    {28, AT_TOP, "session_key"},
    {29, AT_TOP, "seq_placement"},
    {30, AT_TOP, "seq_key"},
    {31, AT_TOP, "uplink_data_placement"},
    {32, AT_TOP, "uplink_data_key"},
    {33, AT_TOP, "uplink_http_method"},
    {34, AT_TOP, "uplink_chunk_size"},
    {35, AT_TOP, "sc_max_each_post_bytes"},
    {36, AT_TOP, "sc_min_posts_interval_ms"},
    {37, AT_TOP, "sc_stream_up_server_secs"},
    {38, AT_TOP, "sc_max_buffered_posts"},
    {39, AT_TOP, "server_max_header_bytes"},
    {40, AT_XMUX, "max_concurrency"},
    {41, AT_XMUX, "c_max_reuse_times"},
    {42, AT_XMUX, "h_max_request_times"},
    {43, AT_XMUX, "h_max_reusable_secs"},
    {44, AT_XMUX, "h_keep_alive_period"},
    {45, AT_XMUX, "max_connections"},
    {46, AT_TOP, "download"},
    {47, AT_DOWNLOAD, "network"},
    {48, AT_DOWNLOAD, "address"},
    {49, AT_DOWNLOAD, "port"},
    {50, AT_DOWNLOAD, "security"},
    {51, AT_DOWNLOAD, "finalmask"},
    {52, AT_DOWNLOAD, "tls_settings"},
    {53, AT_DOWNLOAD, "utls_settings"},
    {54, AT_DOWNLOAD, "reality_settings"},
    {55, AT_DOWNLOAD, "sockopt"},
    {56, AT_DOWNLOAD, "raw_settings"},
    {57, AT_DOWNLOAD, "tcp_settings"},
    {58, AT_DOWNLOAD, "kcp_settings"},
    {59, AT_DOWNLOAD, "grpc_settings"},
    {60, AT_DOWNLOAD, "ws_settings"},
    {61, AT_DOWNLOAD, "http_settings"},
    {62, AT_DOWNLOAD, "httpupgrade_settings"},
    {63, AT_DOWNLOAD, "quic_settings"},
    {64, AT_DOWNLOAD, "ds_settings"},
    {65, AT_DOWNLOAD, "gun_settings"},
    {66, AT_DOWNLOAD, "meek_settings"},
    {67, AT_DOWNLOAD, "hy2_settings"},
    {68, AT_DOWNLOAD, "hysteria_settings"},
    {69, AT_DOWNLOAD, "mekya_settings"},
    {70, AT_DOWNLOAD, "path"},
    {70, AT_DOWNLOAD_SETTINGS, "path"},
    {71, AT_DOWNLOAD, "host"},
    {71, AT_DOWNLOAD_SETTINGS, "host"},
    {72, AT_DOWNLOAD, "mode"},
    {72, AT_DOWNLOAD_SETTINGS, "mode"},
    {73, AT_DOWNLOAD, "headers"},
    {73, AT_DOWNLOAD_SETTINGS, "headers"},
    {74, AT_DOWNLOAD, "x_padding_bytes"},
    {74, AT_DOWNLOAD_SETTINGS, "x_padding_bytes"},
    {75, AT_DOWNLOAD, "x_padding_obfs_mode"},
    {75, AT_DOWNLOAD_SETTINGS, "x_padding_obfs_mode"},
    {76, AT_DOWNLOAD, "no_grpc_header"},
    {76, AT_DOWNLOAD_SETTINGS, "no_grpc_header"},
    {77, AT_DOWNLOAD, "no_sse_header"},
    {77, AT_DOWNLOAD_SETTINGS, "no_sse_header"},
    {78, AT_DOWNLOAD, "x_padding_key"},
    {78, AT_DOWNLOAD_SETTINGS, "x_padding_key"},
    {79, AT_DOWNLOAD, "x_padding_header"},
    {79, AT_DOWNLOAD_SETTINGS, "x_padding_header"},
    {80, AT_DOWNLOAD, "x_padding_placement"},
    {80, AT_DOWNLOAD_SETTINGS, "x_padding_placement"},
    {81, AT_DOWNLOAD, "x_padding_method"},
    {81, AT_DOWNLOAD_SETTINGS, "x_padding_method"},
    {82, AT_DOWNLOAD, "session_placement"},
    {82, AT_DOWNLOAD_SETTINGS, "session_placement"},
    {83, AT_DOWNLOAD, "session_key"},
    {83, AT_DOWNLOAD_SETTINGS, "session_key"},
    {84, AT_DOWNLOAD, "seq_placement"},
    {84, AT_DOWNLOAD_SETTINGS, "seq_placement"},
    {85, AT_DOWNLOAD, "seq_key"},
    {85, AT_DOWNLOAD_SETTINGS, "seq_key"},
    {86, AT_DOWNLOAD, "uplink_data_placement"},
    {86, AT_DOWNLOAD_SETTINGS, "uplink_data_placement"},
    {87, AT_DOWNLOAD, "uplink_data_key"},
    {87, AT_DOWNLOAD_SETTINGS, "uplink_data_key"},
    {88, AT_DOWNLOAD, "uplink_http_method"},
    {88, AT_DOWNLOAD_SETTINGS, "uplink_http_method"},
    {89, AT_DOWNLOAD, "uplink_chunk_size"},
    {89, AT_DOWNLOAD_SETTINGS, "uplink_chunk_size"},
    {90, AT_DOWNLOAD, "sc_max_each_post_bytes"},
    {90, AT_DOWNLOAD_SETTINGS, "sc_max_each_post_bytes"},
    {91, AT_DOWNLOAD, "sc_min_posts_interval_ms"},
    {91, AT_DOWNLOAD_SETTINGS, "sc_min_posts_interval_ms"},
    {92, AT_DOWNLOAD, "sc_stream_up_server_secs"},
    {92, AT_DOWNLOAD_SETTINGS, "sc_stream_up_server_secs"},
    {93, AT_DOWNLOAD, "sc_max_buffered_posts"},
    {93, AT_DOWNLOAD_SETTINGS, "sc_max_buffered_posts"},
    {94, AT_DOWNLOAD, "server_max_header_bytes"},
    {94, AT_DOWNLOAD_SETTINGS, "server_max_header_bytes"},
    {95, AT_DOWNLOAD_XMUX, "max_concurrency"},
    {95, AT_DOWNLOAD_SETTINGS_XMUX, "max_concurrency"},
    {96, AT_DOWNLOAD_XMUX, "c_max_reuse_times"},
    {96, AT_DOWNLOAD_SETTINGS_XMUX, "c_max_reuse_times"},
    {97, AT_DOWNLOAD_XMUX, "h_max_request_times"},
    {97, AT_DOWNLOAD_SETTINGS_XMUX, "h_max_request_times"},
    {98, AT_DOWNLOAD_XMUX, "h_max_reusable_secs"},
    {98, AT_DOWNLOAD_SETTINGS_XMUX, "h_max_reusable_secs"},
    {99, AT_DOWNLOAD_XMUX, "h_keep_alive_period"},
    {99, AT_DOWNLOAD_SETTINGS_XMUX, "h_keep_alive_period"},
    {100, AT_DOWNLOAD_XMUX, "max_connections"},
    {100, AT_DOWNLOAD_SETTINGS_XMUX, "max_connections"},
};

constexpr uint32_t FIELD_XHTTP_EXTRA = MODEL_FIELD_TRANSPORT_XHTTP_EXTRA;
constexpr uint32_t FIELD_EXTRA_FIRST = MODEL_FIELD_TRANSPORT_XHTTP_HEADERS;
constexpr uint32_t FIELD_EXTRA_LAST = MODEL_FIELD_TRANSPORT_XHTTP_DOWNLOAD_XHTTP_XMUX_MAX_CONNECTIONS;

// Ids 0..17 (the TLS options and the xhttp fields kept in the record).
void drop_tls_and_xhttp(ProxyConfig &r, const uint8_t *set) {
  if (set[MODEL_FIELD_TLS_FINGERPRINT]) {
    r.tls->fingerprint.value.clear();
    r.tls->fingerprint.state = proxy_field_state::empty;
  }
  if (set[MODEL_FIELD_TLS_UTLS]) {
    r.tls->fingerprint.clear();
    r.utls_enabled = false;
    r.utls_state = proxy_toggle::unset;
    r.tls->utls_force_alpn.clear();
  }
  if (set[MODEL_FIELD_TLS_UTLS_FORCE_ALPN]) r.tls->utls_force_alpn.clear();
  if (set[MODEL_FIELD_TLS_INSECURE]) r.insecure = false;
  if (set[MODEL_FIELD_TLS_ECH_CONFIG]) r.tls->ech_config.clear();
  if (set[MODEL_FIELD_TLS_ECH]) r.tls->ech_state = proxy_toggle::unset;
  if (set[MODEL_FIELD_TLS_ECH_QUERY_SERVER_NAME]) r.tls->ech_query_server_name.clear();
  if ((set[MODEL_FIELD_TLS_ECH_CONFIG] || set[MODEL_FIELD_TLS_ECH_QUERY_SERVER_NAME]) && r.tls->ech_state != proxy_toggle::off) {
    if (r.tls->ech_config.empty() && r.tls->ech_query_server_name.empty())
      r.tls->ech_state = proxy_toggle::unset;
    else if (r.tls->ech_state != proxy_toggle::invalid)
      r.tls->ech_state = proxy_toggle::on;
  }
  if (set[MODEL_FIELD_TLS_REALITY_SPIDER_X]) r.reality->spider_x.clear();
  if (set[MODEL_FIELD_TLS_REALITY_PQV]) r.reality->pqv.clear();
  if (set[MODEL_FIELD_TLS_CERTIFICATE_PUBLIC_KEY_SHA256])
    r.tls->cert_public_key_sha256.clear();
  if (set[MODEL_FIELD_TLS_PINNED_PEER_CERT_SHA256]) r.tls->cert_pin_sha256.clear();
  if (set[MODEL_FIELD_TRANSPORT_PACKET_ENCODING]) r.extra->packet_encoding.clear();
  if (set[MODEL_FIELD_TRANSPORT_TCP_FAST_OPEN]) r.tcp_fast_open = false;
  if (set[MODEL_FIELD_TRANSPORT_RAW_TCP_HEADER]) r.extra->raw_tcp_header.clear();
  if (set[MODEL_FIELD_TRANSPORT_XHTTP_PATH]) r.xhttp->path.clear();
  if (set[MODEL_FIELD_TRANSPORT_XHTTP_HOST]) r.xhttp->host.clear();
  if (set[MODEL_FIELD_TRANSPORT_XHTTP_MODE]) {
    r.xhttp->mode.value.clear();
    r.xhttp->mode.state = proxy_field_state::empty;
  }
  if (set[FIELD_XHTTP_EXTRA]) r.xhttp->extra.clear();
}

// Removes the key at the path, then every parent the removal left empty.
void delete_path(json_object *root, const ExtraKeyPath &path) {
  const char *keys[4] = {};
  size_t n = 0;
  for (const char *parent : kParents[path.parents])
    if (parent) keys[n++] = parent;
  keys[n] = path.key;
  json_object *chain[4] = {root, nullptr, nullptr, nullptr};
  size_t depth = 0;
  while (depth < 3 && keys[depth + 1]) {
    json_object *next = nullptr;
    if (!json_object_object_get_ex(chain[depth], keys[depth], &next) || !json_object_is_type(next, json_type_object))
      return;
    chain[++depth] = next;
  }
  json_object_object_del(chain[depth], keys[depth]);
  while (depth > 0 && json_object_object_length(chain[depth]) == 0) {
    --depth;
    json_object_object_del(chain[depth], keys[depth]);
  }
}

int drop_extra_keys(ProxyConfig &r, const uint8_t *set) {
  if (set[FIELD_XHTTP_EXTRA] || r.xhttp->extra.value.empty()) return 1;
  bool any = false;
  for (uint32_t id = FIELD_EXTRA_FIRST; id <= FIELD_EXTRA_LAST && !any; ++id) any = set[id] != 0;
  if (!any) return 1;
  json_ptr extra;
  if (!xhttp_extra_parse_with_mode(&r, &extra, nullptr) || !extra || !json_object_is_type(extra.get(), json_type_object))
    return 0;
  for (const ExtraKeyPath &path : kExtraPaths)
    if (set[path.field]) delete_path(extra.get(), path);
  if (json_object_object_length(extra.get()) == 0) {
    r.xhttp->extra.clear();
    return 1;
  }
  std::string text = xhttp_json_compact(extra.get());
  if (text.empty()) return 0;
  r.xhttp->extra.value = std::move(text);
  r.xhttp->extra.state = proxy_field_state::set;
  json_ptr loaded;
  const char *mode = nullptr;
  if (!xhttp_extra_load(&r, &loaded, &mode)) r.xhttp->extra.state = proxy_field_state::invalid;
  return 1;
}

void drop_transports(ProxyConfig &r, const uint8_t *set) {
  if (set[MODEL_FIELD_TRANSPORT_HTTP_PATH]) r.http->path.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTP_HOST]) r.http->host.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTP_METHOD]) r.http->method.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTP_HEADERS]) r.http->headers.clear();
  if (set[MODEL_FIELD_TRANSPORT_H2_PATH]) r.h2->path.clear();
  if (set[MODEL_FIELD_TRANSPORT_H2_HOST]) r.h2->host.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTPUPGRADE_PATH]) r.httpupgrade->path.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTPUPGRADE_HOST]) r.httpupgrade->host.clear();
  if (set[MODEL_FIELD_TRANSPORT_HTTPUPGRADE_HEADERS]) r.httpupgrade->headers.clear();
  if (set[MODEL_FIELD_TRANSPORT_WS_PATH]) r.ws->path.clear();
  if (set[MODEL_FIELD_TRANSPORT_WS_HOST]) r.ws->host.clear();
  if (set[MODEL_FIELD_TRANSPORT_WS_HEADERS]) r.ws->headers.clear();
  if (set[MODEL_FIELD_TRANSPORT_WS_EARLY_DATA]) {
    r.ws->max_early_data.clear();
    r.ws->early_data_header.clear();
  }
  if (set[MODEL_FIELD_TRANSPORT_WS_ACCEPT_PROXY_PROTOCOL])
    r.ws->accept_proxy_protocol.clear();
  if (set[MODEL_FIELD_TRANSPORT_WS_HEARTBEAT_PERIOD]) r.ws->heartbeat_period.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_SEED]) r.kcp->seed.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_HEADER]) r.kcp->header.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_MTU]) r.kcp->mtu.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_TTI]) r.kcp->tti.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_UPLINK_CAPACITY]) r.kcp->uplink_capacity.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_DOWNLINK_CAPACITY])
    r.kcp->downlink_capacity.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_CONGESTION]) r.kcp->congestion.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_READ_BUFFER_SIZE])
    r.kcp->read_buffer_size.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_WRITE_BUFFER_SIZE])
    r.kcp->write_buffer_size.clear();
  if (set[MODEL_FIELD_TRANSPORT_KCP_FINALMASK] || set[MODEL_FIELD_HYSTERIA2_FINALMASK])
    r.extra->finalmask.clear();
  if (set[MODEL_FIELD_TRANSPORT_GRPC_SERVICE_NAME]) r.grpc->service_name.clear();
  if (set[MODEL_FIELD_TRANSPORT_GRPC_MODE]) r.grpc->mode.clear();
  if (set[MODEL_FIELD_TRANSPORT_GRPC_AUTHORITY]) r.grpc->authority.clear();
  if (set[MODEL_FIELD_TRANSPORT_GRPC_IDLE_TIMEOUT]) {
    r.grpc->idle_timeout.clear();
    r.grpc->idle_timeout_seconds = 0;
  }
  if (set[MODEL_FIELD_TRANSPORT_GRPC_HEALTH_CHECK_TIMEOUT]) {
    r.grpc->health_check_timeout.clear();
    r.grpc->health_check_timeout_seconds = 0;
  }
  if (set[MODEL_FIELD_TRANSPORT_GRPC_PERMIT_WITHOUT_STREAM])
    r.grpc->permit_without_stream.clear();
  if (set[MODEL_FIELD_TRANSPORT_GRPC_MODE] || set[MODEL_FIELD_TRANSPORT_GRPC_AUTHORITY] ||
      set[MODEL_FIELD_TRANSPORT_GRPC_IDLE_TIMEOUT] || set[MODEL_FIELD_TRANSPORT_GRPC_HEALTH_CHECK_TIMEOUT] ||
      set[MODEL_FIELD_TRANSPORT_GRPC_PERMIT_WITHOUT_STREAM]) {
    const proxy_field_state states[] = {r.grpc->mode.state, r.grpc->authority.state, r.grpc->idle_timeout.state,
                                          r.grpc->health_check_timeout.state, r.grpc->permit_without_stream.state};
    proxy_field_state next = proxy_field_state::absent;
    for (proxy_field_state s : states) {
      if (s == proxy_field_state::invalid) next = proxy_field_state::invalid;
      else if (s != proxy_field_state::absent && next == proxy_field_state::absent) next = proxy_field_state::empty;
    }
    r.grpc->extended_state = next;
  }
  if (set[MODEL_FIELD_VMESS_NO_TERMINATION_SIGNAL]) {
    r.vmess_no_termination_signal = false;
    r.vmess_no_termination_signal_set = false;
  }
}

}  // namespace

const DecisionSubject *proxy_subject_get(uint32_t id) {
  return id < PROXY_SUBJECT_COUNT ? &kSubjects[id] : nullptr;
}

const DecisionSubject *proxy_subject_find(const char *name) {
  if (!name || !*name) return nullptr;
  for (const DecisionSubject &s : kSubjects)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

const char *proxy_subject_kind_name(uint32_t kind) {
  static const char *const names[] = {"field", "block", "feature"};
  return kind <= SUBJECT_KIND_FEATURE ? names[kind] : "unknown";
}

int proxy_subject_mark_fields(uint32_t id, uint8_t *set, size_t size) {
  const DecisionSubject *subject = proxy_subject_get(id);
  if (!subject || !set || size < PROXY_MODEL_FIELD_COUNT) return 0;
  for (uint8_t i = 0; i < subject->field_count; ++i) set[subject->first_field + i] = 1;
  return 1;
}

int proxy_canonical_drop_fields(CanonicalProxy *model, const uint8_t *set, size_t size) {
  if (!model || !model->config || !set || size < PROXY_MODEL_FIELD_COUNT) return 0;
  ProxyConfig &r = *model->config;
  drop_tls_and_xhttp(r, set);
  if (!drop_extra_keys(r, set)) return 0;
  drop_transports(r, set);
  return 1;
}

uint32_t proxy_decision_subject_for_field(const CanonicalProxy *model, uint32_t route, uint32_t field,
                                          const FieldDecision &decision) {
  const uint32_t reason = decision.reason;
  const bool singbox = route == ROUTE_SINGBOX;
  const bool tls_missing = reason == REASON_TLS_PARENT_MISSING;
  const bool reality_missing = reason == REASON_REALITY_PARENT_MISSING;
  const bool transport_missing = reason == REASON_TRANSPORT_PARENT_MISSING;
  switch (field) {
    case DECISION_FIELD_TLS_UTLS: return SUBJECT_TLS_UTLS;
    case DECISION_FIELD_TLS_FINGERPRINT:
      return tls_missing || reason == REASON_UTLS_CHILD_REQUIRES_PARENT ? SUBJECT_TLS_UTLS : SUBJECT_TLS_FINGERPRINT;
    case DECISION_FIELD_TLS_UTLS_FORCE_ALPN: return SUBJECT_TLS_UTLS_FORCE_ALPN;
    case DECISION_FIELD_TLS_INSECURE: return SUBJECT_TLS_INSECURE;
    case DECISION_FIELD_TLS_ECH: return SUBJECT_TLS_ECH;
    case DECISION_FIELD_TLS_ECH_QUERY_SERVER_NAME:
      return (tls_missing ||
              (reason >= REASON_ECH_CONFIG_INVALID && reason <= REASON_XRAY_ECH_WITH_REALITY_UNREPRESENTABLE) ||
              reason == REASON_ECH_RUNTIME_REQUIRES_XRAY)
                 ? SUBJECT_TLS_ECH
                 : SUBJECT_TLS_ECH_QUERY_SERVER_NAME;
    case DECISION_FIELD_TLS_REALITY_SPIDER_X:
      return reality_missing ? SUBJECT_TLS_REALITY_EXTRAS : SUBJECT_TLS_REALITY_SPIDER_X;
    case DECISION_FIELD_TLS_REALITY_PQV: return reality_missing ? SUBJECT_TLS_REALITY_EXTRAS : SUBJECT_TLS_REALITY_PQV;
    case DECISION_FIELD_TLS_CERTIFICATE_PUBLIC_KEY_SHA256:
      return tls_missing ? SUBJECT_TLS_CERT_PIN : SUBJECT_TLS_CERTIFICATE_PUBLIC_KEY_SHA256;
    case DECISION_FIELD_TLS_PINNED_PEER_CERT_SHA256:
      return tls_missing ? SUBJECT_TLS_CERT_PIN : SUBJECT_TLS_PINNED_PEER_CERT_SHA256;
    case DECISION_FIELD_TRANSPORT_PACKET_ENCODING: return SUBJECT_TRANSPORT_PACKET_ENCODING;
    case DECISION_FIELD_TRANSPORT_TCP_FAST_OPEN: return SUBJECT_TRANSPORT_TCP_FAST_OPEN;
    case DECISION_FIELD_TRANSPORT_RAW_TCP_HEADER: return SUBJECT_TRANSPORT_RAW_TCP_HEADER;
    case DECISION_FIELD_TRANSPORT_XHTTP_CORE: return SUBJECT_TRANSPORT_XHTTP_CORE;
    case DECISION_FIELD_TRANSPORT_XHTTP_EXTRA:
      if (transport_missing || (route == ROUTE_XRAY && reason == REASON_XHTTP_MODE_INVALID))
        return SUBJECT_TRANSPORT_XHTTP_PARAMETERS;
      if (singbox && reason == REASON_XHTTP_EXTRA_UNSUPPORTED)
        return SUBJECT_TRANSPORT_XHTTP_DOWNLOAD_WRAPPER_XRAY_ONLY;
      return SUBJECT_TRANSPORT_XHTTP_EXTRA;
    case DECISION_FIELD_TRANSPORT_HTTP: return SUBJECT_TRANSPORT_HTTP;
    case DECISION_FIELD_TRANSPORT_H2: return SUBJECT_TRANSPORT_H2;
    case DECISION_FIELD_TRANSPORT_HTTPUPGRADE: return SUBJECT_TRANSPORT_HTTPUPGRADE;
    case DECISION_FIELD_TRANSPORT_WS_CORE: return SUBJECT_TRANSPORT_WS_CORE;
    case DECISION_FIELD_TRANSPORT_WS_EARLY_DATA: return SUBJECT_TRANSPORT_WS_EARLY_DATA;
    case DECISION_FIELD_TRANSPORT_WS_XRAY_EXTRA: return SUBJECT_TRANSPORT_WS_XRAY_EXTRA;
    case DECISION_FIELD_TRANSPORT_KCP: return SUBJECT_TRANSPORT_KCP;
    case DECISION_FIELD_TRANSPORT_KCP_FINALMASK:
      return transport_missing ? SUBJECT_TRANSPORT_KCP : SUBJECT_TRANSPORT_KCP_FINALMASK;
    case DECISION_FIELD_TRANSPORT_GRPC_CORE: return SUBJECT_TRANSPORT_GRPC_CORE;
    case DECISION_FIELD_TRANSPORT_GRPC_EXTENDED: {
      bool invalid = model && model->config && proxy_config_grpc_extended_state(model->config.get()) == proxy_field_state::invalid;
      return singbox && reason == REASON_GRPC_EXTENDED_UNSUPPORTED && !invalid ? SUBJECT_TRANSPORT_GRPC_XRAY_ONLY
                                                                               : SUBJECT_TRANSPORT_GRPC_EXTENDED;
    }
    case DECISION_FIELD_VMESS_NO_TERMINATION_SIGNAL: return SUBJECT_VMESS_NO_TERMINATION_SIGNAL;
    case DECISION_FIELD_HYSTERIA2_FINALMASK: return SUBJECT_HYSTERIA2_FINALMASK;
  }
  return PROXY_SUBJECT_COUNT;
}
