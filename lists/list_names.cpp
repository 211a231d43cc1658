// List identifiers, tags and set names (see list_names.h).
#include "lists/list_names.h"

#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/environment.h"
#include "platform/unique_dir.h"
#include "platform/unique_file.h"

namespace {

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

uint32_t fnv1a_update(uint32_t h, const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return h;
}

// The reference without "user:password@" in the authority of a URL.
std::string without_user_info(const char *reference) {
  std::string text = reference;
  size_t host = text.find("://");
  if (host == std::string::npos) return text;
  host += 3;
  size_t end = text.find_first_of("/?#", host);
  size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= host) text.erase(host, at + 1 - host);
  return text;
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

char *nft_set_name_sanitize(char *name) {
  if (!name) return name;
  for (char *p = name; *p; ++p)
    if (!is_name_char(static_cast<unsigned char>(*p))) *p = '_';
  return name;
}

int build_hashed_name(char *out, size_t size, const char *prefix, const char *part_a, const char *part_b,
                      const char *key, const char *data, const char *suffix, char separator) {
  if (!out || size == 0) return 0;
  prefix = prefix ? prefix : "";
  suffix = suffix ? suffix : "";
  if (!part_a || !*part_a) part_a = "unknown";
  if (!part_b || !*part_b) part_b = "item";
  char body[384];
  std::snprintf(body, sizeof(body), "%s%c%s", part_a, separator, part_b);
  uint32_t h = 0x811C9DC5u;
  h = fnv1a_update(h, key ? key : "");
  h = fnv1a_update(h, "|");
  h = fnv1a_update(h, part_a);
  h = fnv1a_update(h, "|");
  h = fnv1a_update(h, data ? data : "");
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", h);
  size_t reserved = std::strlen(prefix) + 8 + std::strlen(suffix) + 2;
  if (size > reserved)
    return std::snprintf(out, size, "%s%.*s%c%s%s", prefix, static_cast<int>(size - reserved), body, separator, hex,
                         suffix);
  return std::snprintf(out, size, "%s%s%s", prefix, hex, suffix);
}

int build_list_tag(char *out, size_t size, const char *kind, const char *section, const char *reference) {
  if (!kind) kind = "tag";
  if (!reference) reference = "";
  char identifier[LIST_NAME_MAX] = "";
  list_name_from_url(reference, identifier);
  char prefix[96];
  std::snprintf(prefix, sizeof(prefix), "%s-", kind);
  return build_hashed_name(out, size, prefix, section, identifier, kind, reference, "", '-');
}

std::string build_list_tag(const char *kind, const char *section, const char *reference, size_t size) {
  std::string out(size, '\0');
  build_list_tag(out.data(), size, kind, section, reference);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void list_name_from_url(const char *reference, char out[LIST_NAME_MAX]) {
  if (!reference || !out) return;
  std::string id;
  // Named without the URL's user information: a name shows in files, set
  // names and log lines, a password never does. The hash below still covers
  // the whole reference.
  const std::string named = without_user_info(reference);
  const char *text = named.c_str();
  bool scheme = std::strstr(text, "://") != nullptr;
  const char *last = std::strrchr(text, '/');
  if (last && last[1]) {
    if (scheme && last != text) {
      const char *start = last - 1;
      while (start > text && *start != '/') --start;
      if (*start == '/') ++start;
      std::string parent(start, last);
      if (!parent.empty() && parent.size() <= 63 && parent.find('.') == std::string::npos)
        id = parent + "_" + (last + 1);
      else
        id = last + 1;
    } else {
      id = last + 1;
    }
    if (id.size() > 63) id.resize(63);
    size_t q = id.find('?');
    if (q != std::string::npos) id.resize(q);
    size_t dot = id.rfind('.');
    if (dot != std::string::npos) id.resize(dot);
  }
  if (id.empty() && scheme) {
    const char *host = std::strstr(text, "://") + 3;
    size_t n = std::strcspn(host, ":/?#");
    id.assign(host, std::min<size_t>(n, 63));
  }
  if (id.empty()) {
    // Named after the reference itself: the same list keeps its name (and
    // its sets and tags) across applies, two lists never share one.
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", fnv1a_update(0x811C9DC5u, reference));
    id = std::string("list_") + hex;
  }
  for (char &c : id)
    if (!is_name_char(static_cast<unsigned char>(c))) c = '_';
  if (scheme && !id.empty()) {
    uint32_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(reference); *p; ++p) h = h * 33 + *p;
    if (id.size() > 58) id.resize(58);
    char tail[8];
    std::snprintf(tail, sizeof(tail), "_%04x", h & 0xffffu);
    id += tail;
  }
  std::snprintf(out, LIST_NAME_MAX, "%s", id.c_str());
}

std::string list_name_from_url(const char *reference) {
  char out[LIST_NAME_MAX] = "";
  list_name_from_url(reference, out);
  return out;
}

char *pc_dns_set_name_community(char out[128], const char *section, const char *list) {
  build_hashed_name(out, 128, "pc_dns_", section, list, "pc_community_list", list, "", '_');
  return nft_set_name_sanitize(out);
}

char *pc_dns_set_name_user_mixed(char out[128], const char *section, const char *reference, const char *identifier) {
  build_hashed_name(out, 128, "pc_dns_", section, identifier, "pc_user_list_mixed", reference, "", '_');
  return nft_set_name_sanitize(out);
}

void pc_mixed_list_json_path(const char *section, const char *reference, std::string &out) {
  if (!section || !reference) return;
  bool local = reference[0] == '/';
  std::string tag = build_list_tag(local ? "local-mixed" : "remote-mixed", section, reference);
  if (local && ends_with(reference, ".json")) {
    out = reference;
    return;
  }
  out = env_path("/tmp/kestrelix/rulesets") + "/" + tag + ".json";
}

int dnsmasq_scan_live_nftsets(std::vector<std::string> &names) {
  std::string dir = env_path("/tmp/dnsmasq.d");
  unique_dir d(opendir(dir.c_str()));
  if (!d) return errno == ENOENT ? 0 : -1;
  static const char kMarker[] = "#inet#kestrelix#";
  while (dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name.size() <= 5 || !ends_with(name, ".conf")) continue;
    if (name.rfind("kestrelix-", 0) != 0 && name.rfind("pc-", 0) != 0 && name != "kestrelix_global_exclude.conf")
      continue;
    unique_file f(std::fopen((dir + "/" + name).c_str(), "r"));
    if (!f) continue;
    char line[4096];
    while (std::fgets(line, sizeof(line), f.get())) {
      for (const char *p = std::strstr(line, kMarker); p; p = std::strstr(p, kMarker)) {
        p += sizeof(kMarker) - 1;
        std::string set;
        while (is_name_char(static_cast<unsigned char>(*p)) && set.size() < 127) set.push_back(*p++);
        if (!set.empty() && std::find(names.begin(), names.end(), set) == names.end()) names.push_back(set);
      }
    }
  }
  return 0;
}
