// Premium country metadata as one compact JSON line (see premium_country_json.h).
#include "cli/premium_country_json.h"

#include <cstdio>

#include "core/json_helpers.h"
#include "platform/json_ptr.h"

int cli_premium_country_json(const char *source, const amnezia_premium_meta &meta) {
  json_ptr doc(json_object_new_object());
  if (!doc) return -1;
  auto add_string = [&](const char *key, const char *value) {
    return json_object_object_add(doc.get(), key, json_object_new_string(value)) == 0;
  };
  if (source && !add_string("source", source)) return -1;
  if (!add_string("server_country_code", meta.server_country_code ? meta.server_country_code->c_str() : "") ||
      !add_string("server_country_name", meta.server_country_name ? meta.server_country_name->c_str() : ""))
    return -1;

  json_ptr countries;
  if (meta.available_countries) {
    json_parse_kept(*meta.available_countries, "amnezia_premium", "the available countries", &countries);
    if (countries && !json_object_is_type(countries.get(), json_type_array)) countries.reset();
  }
  if (!countries) countries.reset(json_object_new_array());
  if (!countries || json_object_object_add(doc.get(), "available_countries", countries.release()) != 0) return -1;

  const char *text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN);
  if (!text) return -1;
  printf("%s\n", text);
  return 0;
}
