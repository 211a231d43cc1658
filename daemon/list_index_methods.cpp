// The lists cache methods (see list_index_methods.h).
#include "daemon/list_index_methods.h"

#include <vector>

#include "core/environment.h"
#include "core/json_helpers.h"
#include "daemon/ubus_reply.h"
#include "lists/community_index.h"
#include "lists/geoip_data.h"

namespace {

// The cache file when it is there, of the current community mode and holds
// `member` of `type`; none otherwise. Its modification time goes to mtime;
// no_memory tells a cache the memory could not hold now.
json_ptr cached_document(const char *path, size_t limit, const char *member, json_type type, long long *mtime,
                         bool *no_memory) {
  *mtime = 0;
  json_ptr doc(lists_read_json_object_file(env_path(path).c_str(), limit, mtime, no_memory));
  json_object *value = nullptr;
  if (!doc || ruleset_cache_matches_mode(doc.get()) != 1 || !json_object_object_get_ex(doc.get(), member, &value) ||
      !json_object_is_type(value, type)) {
    *mtime = 0;
    return nullptr;
  }
  return doc;
}

// A new object holding one empty member (an array or object); none when
// memory is short.
json_ptr with_empty(const char *key, json_object *empty) {
  json_ptr doc(json_object_new_object());
  if (!json_put(doc.get(), key, empty)) return nullptr;
  return doc;
}

// The current community mode's name and the cache's time, as every cache
// reply carries them; false when memory is short.
bool add_mode_and_time(json_object *doc, long long updated) {
  return json_put(doc, "api_version", json_object_new_string(ruleset_community_mode_name())) &&
         json_put(doc, "last_updated", json_object_new_int64(updated));
}

// A reply, or the bus's error when there is none: a cache the memory could
// not read is not an empty one.
int reply_or_error(ubus_context *ctx, ubus_request_data *req, json_ptr reply) {
  if (!reply) return KX_UBUS_UNKNOWN_ERROR;
  return ubus_reply_json(ctx, req, std::move(reply));
}

}  // namespace

json_ptr community_lists_reply() {
  long long updated = 0;
  bool no_memory = false;
  json_ptr index = cached_document(COMMUNITY_INDEX_CACHE, COMMUNITY_INDEX_CACHE_MAX, "lists", json_type_array,
                                   &updated, &no_memory);
  if (no_memory) return nullptr;
  if (!index && !(index = with_empty("lists", json_object_new_array()))) return nullptr;
  const size_t count = json_object_array_length(json_member(index.get(), "lists"));
  if (!json_put(index.get(), "source", json_object_new_string(lists_community_mode_is_v2() ? "api" : "github")) ||
      !json_put(index.get(), "count", json_object_new_int(static_cast<int>(count))) ||
      (!json_has_key(index.get(), "base_url") &&
       !json_put(index.get(), "base_url", json_new_string(lists_community_v1_bases().release_download))) ||
      !add_mode_and_time(index.get(), updated))
    return nullptr;
  json_ptr reply(json_object_new_object());
  if (!json_put(reply.get(), "lists", index.release())) return nullptr;
  return reply;
}

json_ptr community_resources_reply() {
  long long updated = 0;
  json_ptr doc;
  bool no_memory = false;
  if (lists_community_mode_is_v2())
    doc = cached_document(COMMUNITY_RESOURCES_CACHE, COMMUNITY_RESOURCES_CACHE_MAX, "resources", json_type_object,
                          &updated, &no_memory);
  if (no_memory) return nullptr;
  if (!doc && !(doc = with_empty("resources", json_object_new_object()))) return nullptr;
  if (!add_mode_and_time(doc.get(), updated)) return nullptr;
  return doc;
}

json_ptr geoip_codes_reply() {
  std::vector<geoip_index_entry> entries;
  const int loaded = geoip_load_index(entries);
  if (loaded == GEOIP_INDEX_NO_MEMORY) return nullptr;
  json_ptr reply = with_empty("codes", json_object_new_array());
  json_object *codes = json_member(reply.get(), "codes");
  if (!reply || loaded != 0) return reply;
  for (const geoip_index_entry &e : entries) {
    json_object *item = json_object_new_object();
    if (!json_push(codes, item)) return nullptr;
    for (const auto &[key, text] : {std::pair{"code", &e.code}, std::pair{"label", &e.label},
                                    std::pair{"region", &e.region}, std::pair{"version", &e.version}})
      if (!json_put(item, key, json_new_string(*text))) return nullptr;
  }
  return reply;
}

int ubus_handle_community_lists(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  return reply_or_error(ctx, req, community_lists_reply());
}

int ubus_handle_community_resources(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                    const blob_attr *) {
  return reply_or_error(ctx, req, community_resources_reply());
}

int ubus_handle_geoip_codes(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                            const blob_attr *) {
  return reply_or_error(ctx, req, geoip_codes_reply());
}
