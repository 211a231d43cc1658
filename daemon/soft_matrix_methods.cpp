// Bus glue of the soft matrix editor.
#include "daemon/soft_matrix_methods.h"

#include "core/worker_thread.h"
#include "daemon/ubus_deferred.h"
#include "daemon/ubus_reply.h"
#include "engine/soft_matrix_editor.h"
#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "platform/ubus_client.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct matrix_request : ubus_json_item {
  matrix_request() : ubus_json_item("Matrix worker failed", "Failed to encode matrix worker response") {}
  uint32_t operation = 0;
  const SoftMatrixDescriptor *descriptor = nullptr;
  std::string content;
  void run() override { result = soft_matrix_editor_work(operation, *descriptor, content); }
  void build_refusal(blob_buf *b, const char *code, const char *message) override {
    json_ptr reply = soft_matrix_error_reply(code, message);
    if (reply) blobmsg_add_object(b, reply.get());
  }
};

// One worker serves the requests in order.
ubus_completion_queue &matrix_queue() {
  static ubus_completion_queue &q = *new ubus_completion_queue(
      "soft_matrix_editor", "matrix worker ",
      {SOFT_MATRIX_QUEUE_REQUESTS, SOFT_MATRIX_QUEUE_BYTES, 1, WORKER_STACK_1M});
  return q;
}

enum { ARG_KIND, ARG_CONTENT, ARG_COUNT };
constexpr blobmsg_policy kPolicy[ARG_COUNT] = {{"kind", BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};

struct Args {
  const SoftMatrixDescriptor *descriptor = nullptr;
  bool content_ok = false;
  std::string content;
};

// The kind must name a matrix exactly; the content must be a NUL-terminated
// string without embedded NUL bytes.
Args parse(const blob_attr *msg) {
  Args a;
  const blob_attr *tb[ARG_COUNT] = {};
  if (msg) blobmsg_parse(kPolicy, ARG_COUNT, tb, blob_data(msg), blob_len(msg));
  if (tb[ARG_KIND] && blobmsg_type_of(tb[ARG_KIND]) == BLOBMSG_TYPE_STRING)
    a.descriptor = soft_matrix_descriptor(blobmsg_get_string(tb[ARG_KIND]));
  if (tb[ARG_CONTENT] && blobmsg_type_of(tb[ARG_CONTENT]) == BLOBMSG_TYPE_STRING) {
    const char *data = reinterpret_cast<const char *>(blobmsg_data(tb[ARG_CONTENT]));
    size_t len = blobmsg_data_len(tb[ARG_CONTENT]);
    if (len > 0 && data[len - 1] == '\0' && std::memchr(data, '\0', len - 1) == nullptr) {
      a.content_ok = true;
      a.content.assign(data, len - 1);
    }
  }
  return a;
}

int too_large(ubus_context *ctx, ubus_request_data *req, size_t size) {
  char detail[128];
  std::snprintf(detail, sizeof detail, "Matrix document is %zu bytes; the maximum is %u bytes", size,
                static_cast<unsigned>(SOFT_MATRIX_MAX_BYTES));
  return ubus_reply_json(ctx, req, soft_matrix_error_reply("document_too_large", detail));
}

int queue(ubus_context *ctx, ubus_request_data *req, uint32_t operation, Args &a) {
  auto item = std::make_unique<matrix_request>();
  item->operation = operation;
  item->descriptor = a.descriptor;
  item->bytes = a.content.size();
  item->content = std::move(a.content);
  return matrix_queue().submit(ctx, req, std::move(item));
}

}  // namespace

int ubus_handle_soft_matrix_catalog(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *) {
  return ubus_reply_json(ctx, req, soft_matrix_editor_catalog());
}

int ubus_handle_soft_matrix_get(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *msg) {
  Args a = parse(msg);
  if (!a.descriptor)
    return ubus_reply_json(ctx, req, soft_matrix_error_reply("invalid_kind", "kind must be decision or routing"));
  return queue(ctx, req, SOFT_MATRIX_OP_GET, a);
}

int ubus_handle_soft_matrix_validate(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                     const blob_attr *msg) {
  Args a = parse(msg);
  if (!a.descriptor || !a.content_ok)
    return ubus_reply_json(
        ctx, req, soft_matrix_error_reply("invalid_request", "kind and a NUL-free content string are required"));
  if (a.content.size() > SOFT_MATRIX_MAX_BYTES) return too_large(ctx, req, a.content.size());
  return queue(ctx, req, SOFT_MATRIX_OP_VALIDATE, a);
}

int ubus_handle_soft_matrix_set(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *msg) {
  Args a = parse(msg);
  if (!a.descriptor) return ubus_reply_json(ctx, req, soft_matrix_error_reply("invalid_request", "kind is required"));
  if (!a.content_ok)
    return ubus_reply_json(ctx, req, soft_matrix_error_reply("invalid_request", "content is required"));
  if (a.content.size() > SOFT_MATRIX_MAX_BYTES) return too_large(ctx, req, a.content.size());
  return queue(ctx, req, SOFT_MATRIX_OP_SET, a);
}

void soft_matrix_requests_close() { matrix_queue().close(); }
