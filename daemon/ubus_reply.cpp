// Reply helpers of the bus object (see ubus_reply.h).
#include "daemon/ubus_reply.h"

#include "core/logger.h"
#include "platform/blobmsg_json.h"
#include "platform/ubus_client.h"

int ubus_reply_buf(ubus_context *ctx, ubus_request_data *req, const blob_buf &b) {
  if (b.failed) {
    logger_log(LOG_LEVEL_ERR, "daemon", "Failed to build ubus reply");
    return KX_UBUS_UNKNOWN_ERROR;
  }
  // A reply larger than the broker accepts is never sent; the caller must
  // then get an error status, not a success without data.
  int rc = ubus_send_reply(ctx, req, b.head());
  if (rc != UBUS_STATUS_OK) {
    logger_log(LOG_LEVEL_ERR, "daemon", "Failed to send ubus reply of %zu bytes: %s", b.buf.size(),
               ubus_strerror(rc));
    return KX_UBUS_UNKNOWN_ERROR;
  }
  return KX_UBUS_OK;
}

int ubus_reply_json(ubus_context *ctx, ubus_request_data *req, json_ptr obj) {
  blob_buf b;
  blobmsg_buf_init(&b);
  if (obj && json_object_is_type(obj.get(), json_type_object) && !blobmsg_add_object(&b, obj.get()))
    return KX_UBUS_UNKNOWN_ERROR;
  return ubus_reply_buf(ctx, req, b);
}

int ubus_reply_error(ubus_context *ctx, ubus_request_data *req, const char *message) {
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "ok", false);
  blobmsg_add_string(&b, "error", message ? message : "");
  return ubus_reply_buf(ctx, req, b);
}

int ubus_reply_refusal(ubus_context *ctx, ubus_request_data *req, const char *code) {
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", false);
  blobmsg_add_string(&b, "error", code ? code : "");
  return ubus_reply_buf(ctx, req, b);
}

