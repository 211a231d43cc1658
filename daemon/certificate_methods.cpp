// The certificate import method (see certificate_methods.h).
#include "daemon/certificate_methods.h"

#include "components/certificate_chain.h"
#include "components/trusttunnel_cert_store.h"
#include "daemon/ubus_reply.h"
#include "platform/blobmsg.h"
#include "platform/ubus_client.h"

int ubus_trusttunnel_certificate_import(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                        const blob_attr *msg) {
  static const blobmsg_policy policy[] = {{"format", BLOBMSG_TYPE_STRING}, {"content", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[2] = {};
  if (msg) blobmsg_parse(policy, 2, tb, blob_data(msg), blob_len(msg));
  const char *format = tb[0] ? blobmsg_get_string(tb[0]) : nullptr;
  const char *content = tb[1] ? blobmsg_get_string(tb[1]) : nullptr;
  const trusttunnel_cert_import_result r = trusttunnel_certificate_import(format, content);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", r.code == CERT_OK);
  if (r.code != CERT_OK) {
    blobmsg_add_string(&b, "error", cert_import_error_name(r.code));
    blobmsg_add_string(&b, "detail", r.detail.c_str());
  } else {
    blobmsg_add_string(&b, "path", r.path.c_str());
    blobmsg_add_string(&b, "fingerprint", r.fingerprint.c_str());
    blobmsg_add_u32(&b, "certificates", static_cast<uint32_t>(r.certificates));
  }
  return ubus_reply_buf(ctx, req, b);
}
