// The runtime view of the live split configuration and the selector
// preferences of the runtime state document.
#include "singbox/singbox_runtime_view.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/singbox_binary.h"

namespace {


// Whether the source can be merged onto the target without an error.
bool mergeable(json_object *target, json_object *source) {
  json_object_object_foreach(source, key, value) {
    json_object *existing = nullptr;
    if (!json_object_object_get_ex(target, key, &existing)) continue;
    if (json_object_is_type(existing, json_type_object)) {
      if (!json_object_is_type(value, json_type_object) || !mergeable(existing, value)) return false;
    }
  }
  return true;
}

void merge_into(json_object *target, json_object *source) {
  json_object_object_foreach(source, key, value) {
    json_object *existing = nullptr;
    if (!json_object_object_get_ex(target, key, &existing)) {
      json_object_object_add(target, key, json_object_get(value));
    } else if (json_object_is_type(existing, json_type_object)) {
      merge_into(existing, value);
    } else if (json_object_is_type(existing, json_type_array)) {
      if (json_object_is_type(value, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(value); i++)
          json_object_array_add(existing, json_object_get(json_object_array_get_idx(value, i)));
      } else {
        json_object_array_add(existing, json_object_get(value));
      }
    }
    // A scalar already present stays: the earlier file wins.
  }
}

std::string cut(const char *text, size_t max) {
  std::string s = text ? text : "";
  if (s.size() > max) s.resize(max);
  return s;
}

bool names_outbound(json_object *outbounds, const std::string &tag) {
  return !tag.empty() && singbox_json_find_tagged(outbounds, tag.c_str()) != nullptr;
}

}  // namespace

int singbox_json_merge(json_object *target, json_object *source) {
  if (!target || !source || !json_object_is_type(target, json_type_object) ||
      !json_object_is_type(source, json_type_object))
    return -1;
  if (!mergeable(target, source)) return -1;
  merge_into(target, source);
  return 0;
}

int singbox_runtime_config_load(singbox_runtime_view *view) {
  if (!view) return -1;
  *view = singbox_runtime_view{};
  view->root.reset(json_object_new_object());
  if (!view->root) return -1;
  const std::string dir = env_path(SINGBOX_CONFIG_DIR);
  dirent **entries = nullptr;
  int n = scandir(dir.c_str(), &entries, nullptr, alphasort);
  if (n < 0) return 0;
  for (int i = 0; i < n; i++) {
    const char *name = entries[i]->d_name;
    size_t len = strlen(name);
    std::string path = dir + "/" + name;
    struct stat st {};
    bool take = len > 5 && strcmp(name + len - 5, ".json") == 0 && path.size() <= 4095 &&
                lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (take) {
      view->files_seen++;
      std::optional<std::string> text = file_read_all(path.c_str());
      json_ptr doc = text ? json_parse_object_strict(*text) : nullptr;
      // A file that is no object, or that the engine could not merge, is
      // reported and left out; the files around it still count.
      if (!doc || singbox_json_merge(view->root.get(), doc.get()) != 0) {
        if (view->files_invalid++ == 0) view->first_invalid = cut(name, 255);
      }
    }
    free(entries[i]);
  }
  free(entries);
  return 0;
}

void singbox_runtime_config_free(singbox_runtime_view *view) {
  if (view) *view = singbox_runtime_view{};
}

json_object *singbox_runtime_get_object(const singbox_runtime_view *view, const char *key) {
  json_object *value = view && key ? json_member(view->root.get(), key) : nullptr;
  return value && json_object_is_type(value, json_type_object) ? value : nullptr;
}

json_object *singbox_runtime_get_array(const singbox_runtime_view *view, const char *key) {
  json_object *value = view && key ? json_member(view->root.get(), key) : nullptr;
  return value && json_object_is_type(value, json_type_array) ? value : nullptr;
}

json_object *singbox_config_dns_array(const singbox_runtime_view *view, const char *key) {
  json_object *value = json_member(singbox_runtime_get_object(view, "dns"), key);
  return value && json_object_is_type(value, json_type_array) ? value : nullptr;
}

json_object *singbox_json_find_tagged(json_object *array, const char *tag) {
  if (!array || !tag || !*tag || !json_object_is_type(array, json_type_array)) return nullptr;
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *element = json_object_array_get_idx(array, i);
    const char *t = json_get_string(element, "tag");
    if (t && strcmp(t, tag) == 0) return element;
  }
  return nullptr;
}

bool singbox_runtime_get_dns_server(const singbox_runtime_view *view, const char *tag, singbox_dns_server_info *out) {
  if (!out) return false;
  *out = singbox_dns_server_info{};
  json_object *server = singbox_json_find_tagged(singbox_config_dns_array(view, "servers"), tag);
  if (!server) return false;
  out->found = true;
  out->tag = cut(json_get_string(server, "tag"), 127);
  out->type = cut(json_get_string(server, "type"), 31);
  out->server = cut(json_get_string(server, "server"), 255);
  json_object *port = json_member(server, "server_port");
  out->server_port = port && json_object_is_type(port, json_type_int) ? json_object_get_int(port) : 0;
  out->path = cut(json_get_string(server, "path"), 255);
  out->detour = cut(json_get_string(server, "detour"), 191);
  out->domain_resolver = cut(json_get_string(server, "domain_resolver"), 127);
  return true;
}

json_object *singbox_runtime_find_fakeip_server(const singbox_runtime_view *view) {
  json_object *servers = singbox_config_dns_array(view, "servers");
  if (json_object *tagged = singbox_json_find_tagged(servers, "dns-fakeip")) return tagged;
  for (size_t i = 0; servers && i < json_object_array_length(servers); i++) {
    json_object *server = json_object_array_get_idx(servers, i);
    const char *type = json_get_string(server, "type");
    if (type && strcmp(type, "fakeip") == 0) return server;
  }
  return nullptr;
}

bool singbox_runtime_fakeip_has_ipv6(const singbox_runtime_view *view) {
  const char *range = json_get_string(singbox_runtime_find_fakeip_server(view), "inet6_range");
  return range && *range;
}

bool singbox_runtime_has_section_outbound(const singbox_runtime_view *view, json_object *status_entry,
                                          const char *section_name) {
  json_object *outbounds = singbox_runtime_get_array(view, "outbounds");
  if (!outbounds || !section_name || !*section_name) return false;
  if (status_entry && json_object_is_type(status_entry, json_type_object)) {
    for (const char *key : {"wrapper_tag", "primary_outbound_tag"}) {
      const char *tag = json_get_string(status_entry, key);
      if (tag && names_outbound(outbounds, tag)) return true;
    }
    json_object *tags = json_member(status_entry, "outbound_tags");
    for (size_t i = 0; tags && json_object_is_type(tags, json_type_array) && i < json_object_array_length(tags); i++) {
      json_object *tag = json_object_array_get_idx(tags, i);
      if (json_object_is_type(tag, json_type_string) && names_outbound(outbounds, json_object_get_string(tag)))
        return true;
    }
    return false;
  }
  std::string name = section_name;
  for (const std::string &candidate : {name + "__section", name + "-0"})
    if (candidate.size() < 256 && names_outbound(outbounds, candidate)) return true;
  return names_outbound(outbounds, name);
}

int runtime_state_set_selector_preference(json_object *state, const char *selector, const char *member,
                                          bool *changed) {
  if (changed) *changed = false;
  if (!state || !selector || !*selector || !member) return -1;
  json_object *prefs = json_get_or_add_object(state, "selector_preferences", true);
  if (!prefs) return -1;
  const char *old = json_get_string(prefs, selector);
  if (old && strcmp(old, member) == 0) return 0;
  json_object *value = json_object_new_string(member);
  if (!value || json_object_object_add(prefs, selector, value) != 0) {
    json_object_put(value);
    return -1;
  }
  if (changed) *changed = true;
  return 0;
}

int runtime_state_get_selector_preference(json_object *state, const char *selector, std::string *member) {
  if (!selector || !*selector || strlen(selector) >= 256 || !member) return 0;
  const char *value = json_get_string(json_member(state, "selector_preferences"), selector);
  if (!value || !*value || strlen(value) >= 256) return 0;
  *member = value;
  return 1;
}

int runtime_state_get_whitelist_preferred_member(json_object *state, std::string *member) {
  if (!member) return 0;
  const char *value = json_get_string(json_member(state, "bootstrap"), "whitelist_preferred_member");
  if (!value || !*value || strlen(value) >= 192) return 0;
  *member = value;
  return 1;
}
