// The bus methods of the soft matrix editor: argument checks answered at
// once, everything that touches files deferred to the editor's queue, whose
// one worker serves them in order.
#pragma once

#include <cstddef>

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

int ubus_handle_soft_matrix_catalog(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                    const blob_attr *msg);
int ubus_handle_soft_matrix_get(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                const blob_attr *msg);
int ubus_handle_soft_matrix_validate(ubus_context *ctx, ubus_object *obj, ubus_request_data *req,
                                     const char *method, const blob_attr *msg);
int ubus_handle_soft_matrix_set(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                                const blob_attr *msg);

// Requests under way at once, and the document bytes they hold: past either,
// "busy".
constexpr size_t SOFT_MATRIX_QUEUE_REQUESTS = 8;
constexpr size_t SOFT_MATRIX_QUEUE_BYTES = 1024 * 1024;
// The stop: every request under way is answered at once.
void soft_matrix_requests_close();
