// Stand-in for /usr/bin/amnezia-premium-importer, speaking the program's
// protocol: one argument ("resolve" or "refresh"), the request on standard
// input (the source link itself, or {"source", "server_country_code"}), one
// JSON answer on standard output and the exit statuses the daemon reads:
//   0   {"status":"success","config":...,"expires_at":...,country data}
//   10  {"status":"not_handled"}: the source is not a vpn:// link
//   12  the link is malformed (not Base64URL after "vpn://")
//   14  the service cannot be reached
//   64  a wrong invocation
// The Premium service is not contacted: its answers come from the folder
// named by KX_PREMIUM_SERVICE_DIR (missing: the service cannot be reached):
//   config            the AmneziaWG text a resolve returns
//   config.refresh    the text a refresh returns (else `config`)
//   expires_at        the expiry reported (optional)
//   countries.json    the `available_countries` array (optional)
// Each request is appended to its `requests` file as "<mode> <country or ->"
// and the source it carried to `sources` (both 0600), so a test can tell what
// reached the program without the source appearing in any argument.
#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr int kNotHandled = 10;
constexpr int kInvalidLink = 12;
constexpr int kServiceUnreachable = 14;
constexpr int kUsage = 64;
constexpr size_t kRequestMax = 132096;

bool read_file(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void append_private(const std::string &path, const std::string &line) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) perror("amnezia-premium-importer: record");
  close(fd);
}

std::string trimmed(const std::string &text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  const size_t start = text.find_first_not_of(" \t\r\n");
  return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

bool base64url(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '=') return false;
  return true;
}

int answer(json_object *doc, int status) {
  printf("%s\n", json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN));
  json_object_put(doc);
  return status;
}

int status_only(const char *status, int exit_status) {
  json_object *doc = json_object_new_object();
  json_object_object_add(doc, "status", json_object_new_string(status));
  return answer(doc, exit_status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "resolve") != 0 && strcmp(argv[1], "refresh") != 0)) {
    fprintf(stderr, "usage: amnezia-premium-importer resolve|refresh\n");
    return kUsage;
  }
  const std::string mode = argv[1];
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (request.size() > kRequestMax) return status_only("invalid_link", kInvalidLink);
  std::string source = trimmed(request), country;
  if (!source.empty() && source[0] == '{') {
    json_object *doc = json_tokener_parse(source.c_str());
    json_object *s = nullptr, *c = nullptr;
    if (!doc || !json_object_object_get_ex(doc, "source", &s) || !json_object_is_type(s, json_type_string)) {
      json_object_put(doc);
      return status_only("invalid_link", kInvalidLink);
    }
    source = json_object_get_string(s);
    if (json_object_object_get_ex(doc, "server_country_code", &c) && json_object_is_type(c, json_type_string))
      country = json_object_get_string(c);
    json_object_put(doc);
  }
  if (source.compare(0, 6, "vpn://") != 0) return status_only("not_handled", kNotHandled);
  if (!base64url(source.substr(6))) return status_only("invalid_link", kInvalidLink);

  const char *dir_env = getenv("KX_PREMIUM_SERVICE_DIR");
  const std::string dir = dir_env ? dir_env : "";
  std::string config;
  if (dir.empty() || !(read_file(dir + "/config." + mode, &config) || read_file(dir + "/config", &config)))
    return status_only("service_unreachable", kServiceUnreachable);
  append_private(dir + "/requests", mode + " " + (country.empty() ? "-" : country));
  append_private(dir + "/sources", source);

  json_object *doc = json_object_new_object();
  json_object_object_add(doc, "status", json_object_new_string("success"));
  json_object_object_add(doc, "config", json_object_new_string(config.c_str()));
  std::string expires, countries;
  if (read_file(dir + "/expires_at", &expires))
    json_object_object_add(doc, "expires_at", json_object_new_string(trimmed(expires).c_str()));
  if (!country.empty()) json_object_object_add(doc, "server_country_code", json_object_new_string(country.c_str()));
  if (read_file(dir + "/countries.json", &countries))
    if (json_object *list = json_tokener_parse(countries.c_str())) json_object_object_add(doc, "available_countries", list);
  return answer(doc, 0);
}
