// The merge the engine applies to its files in path order: appending arrays,
// recursive objects, first scalar wins.
#include "merge.h"

namespace {

// The Go type the engine names when an object meets a non-object.
const char *go_type_name(const jvalue &v) {
  switch (v.k) {
    case jvalue::kind::null: return "<nil>";
    case jvalue::kind::boolean: return "bool";
    case jvalue::kind::number: return "json.Number";
    case jvalue::kind::string: return "string";
    case jvalue::kind::array: return "*badjson.JSONArray";
    case jvalue::kind::object: return "*badjson.JSONObject";
  }
  return "?";
}

std::string merge_value(jvalue &destination, const jvalue &source) {
  if (destination.is_array()) {
    if (source.is_array())
      destination.items.insert(destination.items.end(), source.items.begin(), source.items.end());
    else
      destination.items.push_back(source);
    return {};
  }
  if (destination.is_object()) {
    if (!source.is_object()) return std::string("cannot merge json object into ") + go_type_name(source);
    return config_merge(destination, source);
  }
  return {};  // a scalar already set stays: the earlier file wins
}

}  // namespace

std::string config_merge(jvalue &destination, const jvalue &source) {
  for (const auto &[key, value] : source.members) {
    jvalue *existing = destination.get(key);
    if (!existing) {
      destination.members.emplace_back(key, value);
      continue;
    }
    std::string err = merge_value(*existing, value);
    if (!err.empty()) return "merge object item " + key + ": " + err;
  }
  return {};
}
