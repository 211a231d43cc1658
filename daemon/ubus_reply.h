// Reply helpers of the bus object `kestrelix`: JSON objects turned into
// replies, the two error shapes the web interface reads, and the small
// builder every handler uses. Everything that sends runs on the loop thread.
#pragma once

#include "core/json_helpers.h"

#include <json-c/json.h>

#include <cstddef>
#include <string>

#include "platform/json_ptr.h"
#include "platform/blobmsg.h"

struct blob_attr;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;

// The signature of a bus method handler.
#define KX_UBUS_HANDLER(name)                                                                   \
  int name(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, \
           const blob_attr *msg)


// Bus statuses the handlers return themselves.
constexpr int KX_UBUS_OK = 0;
constexpr int KX_UBUS_TIMEOUT = 7;
constexpr int KX_UBUS_NOT_SUPPORTED = 8;
constexpr int KX_UBUS_UNKNOWN_ERROR = 9;

// Sends the buffer as the reply: 0, or 9 (logged) when the buffer failed or
// the reply could not be sent (larger than the broker accepts, connection
// lost), so the caller never reads a success without data.
int ubus_reply_buf(ubus_context *ctx, ubus_request_data *req, const blob_buf &b);
// The object's members become the reply's top-level fields; no object sends
// an empty reply. 0, or 9 when the reply could not be built.
int ubus_reply_json(ubus_context *ctx, ubus_request_data *req, json_ptr obj);
// {"ok": false, "error": message}; as ubus_reply_buf.
int ubus_reply_error(ubus_context *ctx, ubus_request_data *req, const char *message);
// {"success": false, "error": code}: the refusal of the lifecycle methods.
int ubus_reply_refusal(ubus_context *ctx, ubus_request_data *req, const char *code);

// json_ok_object, json_add_string_or_empty and json_error_object live in
// core/json_helpers.h: the editors below the daemon build their replies too.

