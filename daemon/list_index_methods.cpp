// The lists cache methods (see list_index_methods.h).
#include "daemon/list_index_methods.h"

#include <vector>

#include "core/environment.h"
#include "daemon/ubus_reply.h"
#include "lists/community_index.h"
#include "lists/geoip_data.h"

namespace {

constexpr const char kListsCache[] = "/tmp/kestrelix/community_lists_cache.json";
constexpr const char kResourcesCache[] = "/tmp/kestrelix/community_resources_cache.json";
constexpr size_t kListsCacheMax = 1u << 20;
constexpr size_t kResourcesCacheMax = 8u << 20;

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
  json_ptr index = cached_document(kListsCache, kListsCacheMax, "lists", json_type_array, &updated, &no_memory);
  if (no_memory) return nullptr;
  if (!index) {
    index.reset(json_object_new_object());
    json_object_object_add(index.get(), "lists", json_object_new_array());
  }
  json_object *lists = json_object_object_get(index.get(), "lists");
  json_object_object_add(index.get(), "source", json_object_new_string(lists_community_mode_is_v2() ? "api" : "github"));
  json_object_object_add(index.get(), "count", json_object_new_int(static_cast<int>(json_object_array_length(lists))));
  if (!json_object_object_get_ex(index.get(), "base_url", nullptr))
    json_object_object_add(index.get(), "base_url",
                           json_object_new_string(lists_community_v1_bases().release_download.c_str()));
  json_object_object_add(index.get(), "api_version", json_object_new_string(ruleset_community_mode_name()));
  json_object_object_add(index.get(), "last_updated", json_object_new_int64(updated));
  json_ptr reply(json_object_new_object());
  json_object_object_add(reply.get(), "lists", index.release());
  return reply;
}

json_ptr community_resources_reply() {
  long long updated = 0;
  json_ptr doc;
  bool no_memory = false;
  if (lists_community_mode_is_v2())
    doc = cached_document(kResourcesCache, kResourcesCacheMax, "resources", json_type_object, &updated, &no_memory);
  if (no_memory) return nullptr;
  if (!doc) {
    doc.reset(json_object_new_object());
    json_object_object_add(doc.get(), "resources", json_object_new_object());
  }
  json_object_object_add(doc.get(), "api_version", json_object_new_string(ruleset_community_mode_name()));
  json_object_object_add(doc.get(), "last_updated", json_object_new_int64(updated));
  return doc;
}

json_ptr geoip_codes_reply() {
  std::vector<geoip_index_entry> entries;
  json_ptr reply(json_object_new_object());
  json_object *codes = json_object_new_array();
  json_object_object_add(reply.get(), "codes", codes);
  const int loaded = geoip_load_index(entries);
  if (loaded == GEOIP_INDEX_NO_MEMORY) return nullptr;
  if (loaded != 0) return reply;
  for (const geoip_index_entry &e : entries) {
    json_object *item = json_object_new_object();
    json_object_object_add(item, "code", json_object_new_string(e.code.c_str()));
    json_object_object_add(item, "label", json_object_new_string(e.label.c_str()));
    json_object_object_add(item, "region", json_object_new_string(e.region.c_str()));
    json_object_object_add(item, "version", json_object_new_string(e.version.c_str()));
    json_object_array_add(codes, item);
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
