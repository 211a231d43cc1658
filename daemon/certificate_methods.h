// The bus method `trusttunnel_certificate_import`: stores an owner's
// certificate chain in the managed TrustTunnel store and answers at once.
#pragma once

struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

// {format, content}: {"success": true, "path", "fingerprint", "certificates"}
// or {"success": false, "error": code name, "detail"}. Changes no
// configuration.
int ubus_trusttunnel_certificate_import(ubus_context *ctx, ubus_object *obj, ubus_request_data *req,
                                        const char *method, const blob_attr *msg);
