// The lifecycle methods of the bus object `kestrelix`: queue reloads, start
// and stop sing-box, restore the default configuration (deferred replies from
// the stop/restore worker), flush connections and rescan Premium
// interfaces (the zapret2 refresh lives with its worker).
#pragma once

#include <cstdint>

struct uloop_timeout;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

#define KX_LIFECYCLE_HANDLER(name)                                                              \
  int name(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, \
           const blob_attr *msg)

KX_LIFECYCLE_HANDLER(ubus_handle_reload);
KX_LIFECYCLE_HANDLER(ubus_handle_dns_list_update);
KX_LIFECYCLE_HANDLER(ubus_handle_start_singbox);
KX_LIFECYCLE_HANDLER(ubus_handle_stop_singbox);
KX_LIFECYCLE_HANDLER(ubus_handle_restore_to_default);
KX_LIFECYCLE_HANDLER(ubus_handle_flush_conntrack);
KX_LIFECYCLE_HANDLER(ubus_handle_premium_refresh_rescan);

// The reload reason bits of a reload scope; 0 for the scopes handled on the
// loop thread ("versions", "settings"). Unknown scopes mean a full rebuild.
uint32_t reload_scope_reason(const char *scope);

void stop_singbox_poll_cb(uloop_timeout *t);
