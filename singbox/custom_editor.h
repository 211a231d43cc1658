// The custom sing-box fragment editor of the web interface: seven bus
// methods over the fragment directory. Status answers at once; the other six
// are deferred onto one queue worker that serves them in arrival order and
// hands each reply back to the event loop through a self-pipe.
#pragma once

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

// Bus handlers (loop thread). `name`/`content` for get, validate, save and
// delete; `kind` for generate.
int custom_editor_status(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                         const blob_attr *msg);
int custom_editor_files(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                        const blob_attr *msg);
int custom_editor_get(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                      const blob_attr *msg);
int custom_editor_generate(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                           const blob_attr *msg);
int custom_editor_validate(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                           const blob_attr *msg);
int custom_editor_save(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                       const blob_attr *msg);
int custom_editor_delete(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                         const blob_attr *msg);

// The daemon's stop sequence: waits for the worker to empty the queue,
// answers every finished request, closes the self-pipe; later requests are
// refused.
void custom_editor_shutdown();
