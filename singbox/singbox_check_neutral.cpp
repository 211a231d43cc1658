// The neutral text of an outbound (see singbox_check_neutral.h).
#include "singbox/singbox_check_neutral.h"

#include "core/json_helpers.h"

std::string singbox_check_neutral_text(json_object *outbound) {
  json_object *tag = nullptr;
  if (!outbound || !json_object_object_get_ex(outbound, "tag", &tag) || !json_object_is_type(tag, json_type_string))
    return {};
  const std::string real = json_object_get_string(tag);
  json_object_set_string(tag, SINGBOX_CHECK_NEUTRAL_TAG);
  std::string text = json_to_text(outbound);
  json_object_set_string(tag, real.c_str());
  return text;
}
