// Reads the stand-in's switches from the environment and writes its log lines.
#include "build_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kDefaultTags[] = "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api";

build_info load() {
  build_info b;
  if (const char *v = getenv("KX_SINGBOX_VERSION"); v && *v) b.version = v;
  // "1.13.2" and "1.14.0-beta.7" both follow the rules of their minor line.
  if (strncmp(b.version.c_str(), "1.", 2) == 0) b.minor = atoi(b.version.c_str() + 2);
  const char *t = getenv("KX_SINGBOX_TAGS");
  std::string tags = t ? t : kDefaultTags;
  size_t start = 0;
  while (start <= tags.size()) {
    size_t comma = tags.find(',', start);
    if (comma == std::string::npos) comma = tags.size();
    if (comma > start) b.tags.push_back(tags.substr(start, comma - start));
    start = comma + 1;
  }
  return b;
}

const char *level_colour(const char *level) {
  if (!strcmp(level, "WARN")) return "\x1b[33m";
  if (!strcmp(level, "INFO")) return "\x1b[36m";
  if (!strcmp(level, "DEBUG") || !strcmp(level, "TRACE")) return "\x1b[37m";
  return "\x1b[31m";
}

}  // namespace

bool build_info::has_tag(const std::string &tag) const {
  for (const auto &t : tags)
    if (t == tag) return true;
  return false;
}

std::string build_info::tags_text() const {
  std::string out;
  for (const auto &t : tags) out += (out.empty() ? "" : ",") + t;
  return out;
}

build_info &build() {
  static build_info b = load();
  return b;
}

void log_line(const char *level, const std::string &message) {
  if (build().color)
    fprintf(stderr, "%s%s\x1b[0m[0000] %s\n", level_colour(level), level, message.c_str());
  else
    fprintf(stderr, "%s[0000] %s\n", level, message.c_str());
}
