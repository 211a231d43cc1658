// The bus methods of the soft matrix editor: argument checks answered at
// once, everything that touches files deferred to the editor's queue.
#pragma once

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
