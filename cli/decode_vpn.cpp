// The command `decode-vpn` (see decode_vpn.h).
#include "cli/decode_vpn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "components/amnezia_vpn_link.h"

namespace {

constexpr size_t kStdinMax = 65535;

// Reads at most kStdinMax bytes; false on a read error or when more input
// follows.
bool read_link_from_stdin(std::string *out) {
  out->clear();
  char buf[4096];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > kStdinMax) return false;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

json_ptr cli_decode_vpn_expand(json_object *value, const char *key) {
  switch (value ? json_object_get_type(value) : json_type_null) {
    case json_type_null:
      return json_ptr(nullptr);
    case json_type_boolean:
      return json_ptr(json_object_new_boolean(json_object_get_boolean(value)));
    case json_type_double:
      return json_ptr(json_object_new_double(json_object_get_double(value)));
    case json_type_int:
      return json_ptr(json_object_new_int64(json_object_get_int64(value)));
    case json_type_object: {
      json_ptr copy(json_object_new_object());
      if (!copy) return nullptr;
      json_object_object_foreach(value, member, member_value) {
        json_ptr expanded = cli_decode_vpn_expand(member_value, member);
        if (!expanded && member_value && json_object_get_type(member_value) != json_type_null) return nullptr;
        if (json_object_object_add(copy.get(), member, expanded.release()) != 0) return nullptr;
      }
      return copy;
    }
    case json_type_array: {
      json_ptr copy(json_object_new_array());
      if (!copy) return nullptr;
      size_t n = json_object_array_length(value);
      for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(value, i);
        json_ptr expanded = cli_decode_vpn_expand(element, nullptr);
        if (!expanded && element && json_object_get_type(element) != json_type_null) return nullptr;
        if (json_object_array_add(copy.get(), expanded.release()) != 0) return nullptr;
      }
      return copy;
    }
    case json_type_string: {
      const char *text = json_object_get_string(value);
      int len = json_object_get_string_len(value);
      if (key && strcmp(key, "last_config") == 0) {
        json_ptr nested = json_parse_exact(text, static_cast<size_t>(len));
        if (nested) return cli_decode_vpn_expand(nested.get(), nullptr);
      }
      return json_ptr(json_object_new_string_len(text, len));
    }
  }
  return nullptr;
}

int cli_decode_vpn(int argc, char **argv) {
  const char *link_arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "decode-vpn") == 0) {
      link_arg = i + 1 < argc ? argv[i + 1] : nullptr;
      break;
    }
  }
  if (!link_arg) {
    fprintf(stderr, "Usage: %s decode-vpn <vpn://link|->\n", argc > 0 ? argv[0] : "kestrelix");
    return 1;
  }

  std::string link = link_arg;
  if (link == "-" && !read_link_from_stdin(&link)) {
    fprintf(stderr, "Failed to read vpn:// link from stdin\n");
    return 1;
  }

  std::string json_text, error;
  if (amnezia_vpn_link_decode(link, &json_text, &error) != 0) {
    fprintf(stderr, "%s\n", error.empty() ? "Failed to decode vpn:// link" : error.c_str());
    return 1;
  }
  json_ptr parsed = json_parse_exact(json_text.data(), json_text.size());
  if (!parsed) {
    fprintf(stderr, "Invalid JSON in Amnezia VPN link\n");
    return 1;
  }
  json_ptr expanded = cli_decode_vpn_expand(parsed.get(), nullptr);
  if (!expanded) {
    fprintf(stderr, "Out of memory while formatting Amnezia VPN link\n");
    return 1;
  }
  printf("%s\n", json_object_to_json_string_ext(expanded.get(), JSON_C_TO_STRING_PRETTY));
  return 0;
}
