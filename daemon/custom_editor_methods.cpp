// Bus glue of the custom fragment editor.
#include "daemon/custom_editor_methods.h"

#include <cstring>
#include <memory>

#include "core/json_helpers.h"
#include "core/worker_thread.h"
#include "daemon/ubus_deferred.h"
#include "platform/blobmsg.h"
#include "platform/ubus_client.h"
#include "singbox/custom_editor.h"
#include "singbox/custom_fragment.h"

namespace {

constexpr int kStatusInvalid = 2;

struct editor_request : ubus_json_item {
  explicit editor_request(int op)
      : ubus_json_item("custom editor worker failed", "failed to encode custom editor response") {
    work.op = op;
  }
  custom_editor_request work;
  void run() override {
    result = custom_editor_run(work);
    if (!result) result = json_error_object("internal_error", "out of memory");
  }
  void build_refusal(blob_buf *b, const char *code, const char *message) override {
    blobmsg_add_bool(b, "ok", false);
    blobmsg_add_string(b, "code", code);
    blobmsg_add_string(b, "error", message);
  }
};

ubus_completion_queue &editor_queue() {
  static ubus_completion_queue &q = *new ubus_completion_queue(
      "custom_editor", "worker ", {CUSTOM_EDITOR_QUEUE_REQUESTS, CUSTOM_EDITOR_QUEUE_BYTES, 1, WORKER_STACK_512K});
  return q;
}

int submit(ubus_context *ctx, ubus_request_data *req, std::unique_ptr<editor_request> item) {
  return editor_queue().submit(ctx, req, std::move(item));
}

// The one string argument `key` of the call, or none.
const char *argument(const blob_attr *msg, const char *key, const blob_attr **content = nullptr) {
  const blobmsg_policy policy[] = {{key, BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[2] = {nullptr, nullptr};
  if (msg) blobmsg_parse(policy, 2, tb, blob_data(msg), blob_len(msg));
  if (content) *content = tb[1];
  return tb[0] ? blobmsg_get_string(tb[0]) : nullptr;
}

// get, validate, save, delete: name required; validate and save need content
// of 1..1 MiB.
int take_named(ubus_context *ctx, ubus_request_data *req, const blob_attr *msg, int op, bool needs_content) {
  const blob_attr *content = nullptr;
  const char *name = argument(msg, "name", &content);
  if (!name) return kStatusInvalid;
  auto item = std::make_unique<editor_request>(op);
  item->work.name = name;
  if (needs_content) {
    const char *text = content ? blobmsg_get_string(content) : nullptr;
    const size_t len = text ? strlen(text) : 0;
    if (len < 1 || len > CUSTOM_FRAGMENT_MAX) return kStatusInvalid;
    item->work.content.assign(text, len);
    item->work.has_content = true;
    item->bytes = len;
  }
  return submit(ctx, req, std::move(item));
}

}  // namespace

int ubus_handle_custom_editor_status(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                     const blob_attr *) {
  json_ptr reply = custom_editor_status_reply();
  return reply ? ubus_reply_json(ctx, req, std::move(reply)) : KX_UBUS_UNKNOWN_ERROR;
}

int ubus_handle_custom_editor_files(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *) {
  return submit(ctx, req, std::make_unique<editor_request>(CUSTOM_EDITOR_FILES));
}

int ubus_handle_custom_editor_get(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                  const blob_attr *msg) {
  return take_named(ctx, req, msg, CUSTOM_EDITOR_GET, false);
}

int ubus_handle_custom_editor_generate(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *msg) {
  const char *kind = argument(msg, "kind");
  if (!kind) return kStatusInvalid;
  auto item = std::make_unique<editor_request>(CUSTOM_EDITOR_GENERATE);
  item->work.kind = kind;
  return submit(ctx, req, std::move(item));
}

int ubus_handle_custom_editor_validate(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *msg) {
  return take_named(ctx, req, msg, CUSTOM_EDITOR_VALIDATE, true);
}

int ubus_handle_custom_editor_save(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *msg) {
  return take_named(ctx, req, msg, CUSTOM_EDITOR_SAVE, true);
}

int ubus_handle_custom_editor_delete(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                     const blob_attr *msg) {
  return take_named(ctx, req, msg, CUSTOM_EDITOR_DELETE, false);
}

void custom_editor_requests_close() { editor_queue().close(); }
