// Stand-in for Xray-core 26.x as the product drives it: `version` and
// `run -test -config F -confdir D`. It merges the files the way xray does
// (later top-level objects replace earlier ones, inbounds and outbounds merge
// by tag, new outbounds are prepended unless the file name says "tail") and
// refuses what the real build refuses among the shapes the product writes:
// removed transports and `allowInsecure`, unknown networks, securities and
// protocols, REALITY on transports that cannot carry it or with bad keys,
// VLESS users without an encryption, duplicate tags, inbounds without a port
// and routing rules without a target. Anything else it does not implement is
// loud (exit 1).
//
// `run` without -test serves every SOCKS inbound of the merged files (the
// bridges) through the helper stand-ins' relay; KX_XRAY_MODE as there.
//
// Switches: KX_XRAY_VERSION (default "26.4.17"), KX_XRAY_CALLS (a file each
// run appends its arguments to).
#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include "helpers/socks_relay.h"

namespace {

using std::string;

struct failure {
  string chain;
};

string version_text() {
  const char *v = getenv("KX_XRAY_VERSION");
  return v && *v ? v : "26.4.17";
}

void print_version() {
  printf("Xray %s (Xray, Penetrates Everything.) 1a2b3c4 (go1.26.0 linux/amd64)\n", version_text().c_str());
  printf("A unified platform for anti-censorship.\n");
}

void record_call(int argc, char **argv) {
  const char *path = getenv("KX_XRAY_CALLS");
  if (!path || !*path) return;
  FILE *f = fopen(path, "a");
  if (!f) return;
  for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

const char *str_of(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool is_obj(json_object *v) { return v && json_object_is_type(v, json_type_object); }
bool is_arr(json_object *v) { return v && json_object_is_type(v, json_type_array); }

// ---- merge ---------------------------------------------------------------------

void merge_by_tag(json_object *into, json_object *from, const char *key, bool prepend) {
  json_object *dst = member(into, key);
  if (!is_arr(dst)) {
    dst = json_object_new_array();
    json_object_object_add(into, key, dst);
  }
  json_object *src = member(from, key);
  if (!is_arr(src)) return;
  std::vector<json_object *> fresh;
  for (size_t i = 0; i < json_object_array_length(src); ++i) {
    json_object *item = json_object_array_get_idx(src, i);
    const char *tag = str_of(item, "tag");
    bool replaced = false;
    for (size_t j = 0; tag && *tag && j < json_object_array_length(dst); ++j) {
      const char *other = str_of(json_object_array_get_idx(dst, j), "tag");
      if (other && strcmp(other, tag) == 0) {
        json_object_array_put_idx(dst, j, json_object_get(item));
        replaced = true;
        break;
      }
    }
    if (!replaced) fresh.push_back(item);
  }
  if (!prepend) {
    for (json_object *item : fresh) json_object_array_add(dst, json_object_get(item));
    return;
  }
  json_object *merged = json_object_new_array();
  for (json_object *item : fresh) json_object_array_add(merged, json_object_get(item));
  for (size_t j = 0; j < json_object_array_length(dst); ++j)
    json_object_array_add(merged, json_object_get(json_object_array_get_idx(dst, j)));
  json_object_object_add(into, key, merged);
}

void merge_file(json_object *into, json_object *from, const string &name) {
  string lower = name;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  bool tail = lower.find("tail") != string::npos;
  json_object_object_foreach(from, key, value) {
    if (strcmp(key, "inbounds") == 0) merge_by_tag(into, from, key, false);
    else if (strcmp(key, "outbounds") == 0) merge_by_tag(into, from, key, !tail);
    else json_object_object_add(into, key, json_object_get(value));
  }
}

// ---- checks ---------------------------------------------------------------------

bool base64url_32(const char *text) {
  if (!text) return false;
  size_t n = strlen(text);
  if (n != 43) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

const std::set<string> kFingerprints = {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq",
                                        "random", "randomized", "randomizednoalpn", "unsafe", "hellogolang"};

string check_tls(json_object *tls) {
  json_object *insecure = member(tls, "allowInsecure");
  if (insecure && json_object_get_boolean(insecure))
    return "infra/conf: Failed to build TLS config. > infra/conf: The feature \"allowInsecure\" has been removed and "
           "migrated to \"pinnedPeerCertSha256\"(pcs) and \"verifyPeerCertByName\"(vcn). Please update your "
           "config(s) according to release note and documentation.";
  const char *fp = str_of(tls, "fingerprint");
  if (fp && *fp && !kFingerprints.count(fp)) return string("infra/conf: unknown \"fingerprint\": ") + fp;
  const char *pin = str_of(tls, "pinnedPeerCertSha256");
  if (pin && *pin) {
    string all = pin;
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == string::npos) comma = all.size();
      string item = all.substr(start, comma - start);
      if (item.size() != 64) return "infra/conf: incorrect pinnedPeerCertSha256 length: " + item;
      start = comma + 1;
    }
  }
  return {};
}

string check_reality(json_object *reality, const string &network) {
  if (network != "raw" && network != "tcp" && network != "xhttp" && network != "splithttp" && network != "grpc")
    return "infra/conf: REALITY only supports RAW, XHTTP and gRPC for now.";
  if (!is_obj(reality)) return "infra/conf: REALITY: Empty \"realitySettings\".";
  const char *fp = str_of(reality, "fingerprint");
  if (!fp || !*fp || strcmp(fp, "unsafe") == 0 || strcmp(fp, "hellogolang") == 0 || !kFingerprints.count(fp))
    return string("infra/conf: unknown \"fingerprint\": ") + (fp ? fp : "");
  const char *password = str_of(reality, "password");
  if (!password || !*password) password = str_of(reality, "publicKey");
  if (!password || !*password) return "infra/conf: empty \"password\"";
  if (!base64url_32(password)) return string("infra/conf: invalid \"password\": ") + password;
  const char *short_id = str_of(reality, "shortId");
  if (short_id) {
    if (strlen(short_id) > 16) return string("infra/conf: too long \"shortId\": ") + short_id;
    for (const char *c = short_id; *c; ++c)
      if (!isxdigit(static_cast<unsigned char>(*c))) return string("infra/conf: invalid \"shortId\": ") + short_id;
  }
  const char *spider = str_of(reality, "spiderX");
  if (spider && *spider && spider[0] != '/') return string("infra/conf: invalid \"spiderX\": ") + spider;
  if (member(reality, "serverNames") || member(reality, "shortIds"))
    return "infra/conf: REALITY: server-side keys given to a client";
  return {};
}

string check_stream(json_object *stream) {
  if (!stream) return {};
  if (!is_obj(stream)) return "infra/conf: streamSettings is not an object";
  string network = "raw";
  if (const char *n = str_of(stream, "network"); n && *n) network = n;
  static const std::set<string> kNetworks = {"raw",  "tcp", "xhttp", "splithttp", "kcp",
                                             "mkcp", "grpc", "ws",   "httpupgrade", "hysteria"};
  if (network == "h2" || network == "h3" || network == "http" || network == "quic")
    return "infra/conf: The feature " + network +
           " transport (without header padding, etc.) has been removed and migrated to XHTTP stream-one H2 & H3. "
           "Please update your config(s) according to release note and documentation.";
  if (!kNetworks.count(network)) return "infra/conf: Config: unknown transport protocol: " + network;
  string security = "none";
  if (const char *s = str_of(stream, "security"); s && *s) security = s;
  if (security == "tls") {
    if (string err = check_tls(member(stream, "tlsSettings")); !err.empty()) return err;
  } else if (security == "reality") {
    if (string err = check_reality(member(stream, "realitySettings"), network); !err.empty()) return err;
  } else if (security == "xtls") {
    return "infra/conf: The feature XTLS has been removed and migrated to xtls-rprx-vision. Please update your "
           "config(s) according to release note and documentation.";
  } else if (security != "none") {
    return "infra/conf: Unknown security \"" + security + "\".";
  }
  json_object *sockopt = member(stream, "sockopt");
  if (json_object *tfo = member(sockopt, "tcpFastOpen");
      tfo && !json_object_is_type(tfo, json_type_boolean) && !json_object_is_type(tfo, json_type_int))
    return "infra/conf: tcpFastOpen: only boolean and integer value is acceptable";
  if (json_object *mark = member(sockopt, "mark"); mark && !json_object_is_type(mark, json_type_int))
    return "infra/conf: failed to parse sockopt mark";
  return {};
}

string check_vless(json_object *settings) {
  json_object *vnext = member(settings, "vnext");
  if (!is_arr(vnext) || json_object_array_length(vnext) == 0) return "infra/conf: VLESS: \"vnext\" is empty";
  for (size_t i = 0; i < json_object_array_length(vnext); ++i) {
    json_object *server = json_object_array_get_idx(vnext, i);
    const char *address = str_of(server, "address");
    if (!address || !*address) return "infra/conf: VLESS: \"address\" is not set";
    json_object *users = member(server, "users");
    if (!is_arr(users) || json_object_array_length(users) == 0) return "infra/conf: VLESS: \"users\" is empty";
    for (size_t j = 0; j < json_object_array_length(users); ++j) {
      json_object *user = json_object_array_get_idx(users, j);
      const char *encryption = str_of(user, "encryption");
      if (!encryption || (strcmp(encryption, "none") != 0 && strncmp(encryption, "mlkem768x25519plus.", 19) != 0))
        return "infra/conf: VLESS users: please add/set \"encryption\":\"none\" for every user";
      const char *flow = str_of(user, "flow");
      if (flow && *flow && strcmp(flow, "xtls-rprx-vision") != 0 && strcmp(flow, "xtls-rprx-vision-udp443") != 0)
        return string("infra/conf: VLESS users: \"flow\" doesn't support \"") + flow + "\" in this version";
    }
  }
  return {};
}

string check_outbound(json_object *out) {
  static const std::set<string> kProtocols = {"freedom", "direct", "blackhole", "block", "vless",  "vmess",
                                              "trojan",  "shadowsocks", "socks", "http", "wireguard", "dns",
                                              "hysteria", "loopback"};
  const char *protocol = str_of(out, "protocol");
  string p = protocol ? protocol : "";
  if (!kProtocols.count(p))
    return "infra/conf: failed to load outbound detour config for protocol " + p +
           " > infra/conf: unknown config id: " + p;
  if (p == "vless")
    if (string err = check_vless(member(out, "settings")); !err.empty()) return err;
  json_object *stream = member(out, "streamSettings");
  if (string err = check_stream(stream); !err.empty()) return err;
  json_object *proxy = member(out, "proxySettings");
  if (proxy) {
    const char *tag = str_of(proxy, "tag");
    if (!tag || !*tag) return "infra/conf: Proxy tag is not set.";
    if (str_of(member(stream, "sockopt"), "dialerProxy"))
      return "infra/conf: proxySettings.tag is conflicted with sockopt.dialerProxy";
  }
  return {};
}

string check_inbound(json_object *in) {
  static const std::set<string> kProtocols = {"socks", "http", "mixed", "dokodemo-door", "tunnel", "vless",
                                              "vmess", "trojan", "shadowsocks", "wireguard"};
  const char *protocol = str_of(in, "protocol");
  string p = protocol ? protocol : "";
  if (!kProtocols.count(p))
    return "infra/conf: failed to load inbound detour config for protocol " + p +
           " > infra/conf: unknown config id: " + p;
  json_object *port = member(in, "port");
  bool has_port = port && ((json_object_is_type(port, json_type_int) && json_object_get_int(port) > 0) ||
                           (json_object_is_type(port, json_type_string) && *json_object_get_string(port)));
  if (!has_port) {
    const char *listen = str_of(in, "listen");
    return listen && *listen ? "infra/conf: Listen on specific ip without port in InboundDetour."
                             : "infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour.";
  }
  return check_stream(member(in, "streamSettings"));
}

string check_document(json_object *doc) {
  json_object *inbounds = member(doc, "inbounds");
  for (size_t i = 0; is_arr(inbounds) && i < json_object_array_length(inbounds); ++i) {
    json_object *in = json_object_array_get_idx(inbounds, i);
    const char *tag = str_of(in, "tag");
    if (string err = check_inbound(in); !err.empty())
      return string("infra/conf: failed to build inbound config with tag ") + (tag ? tag : "") + " > " + err;
  }
  json_object *outbounds = member(doc, "outbounds");
  for (size_t i = 0; is_arr(outbounds) && i < json_object_array_length(outbounds); ++i) {
    json_object *out = json_object_array_get_idx(outbounds, i);
    const char *tag = str_of(out, "tag");
    if (string err = check_outbound(out); !err.empty())
      return string("infra/conf: failed to build outbound config with tag ") + (tag ? tag : "") + " > " + err;
  }
  json_object *rules = member(member(doc, "routing"), "rules");
  for (size_t i = 0; is_arr(rules) && i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    if (!str_of(rule, "outboundTag") && !str_of(rule, "balancerTag"))
      return "infra/conf: failed to build routing configuration > infra/conf: neither outboundTag nor balancerTag "
             "is specified in routing rule";
  }
  return {};
}

// Tags are only compared once the server is created.
string check_server(json_object *doc) {
  for (const char *key : {"inbounds", "outbounds"}) {
    std::set<string> seen;
    json_object *list = member(doc, key);
    for (size_t i = 0; is_arr(list) && i < json_object_array_length(list); ++i) {
      const char *tag = str_of(json_object_array_get_idx(list, i), "tag");
      if (!tag || !*tag) continue;
      if (!seen.insert(tag).second)
        return string("main: failed to create server > app/proxyman/") + (key[0] == 'i' ? "inbound" : "outbound") +
               ": existing tag found: " + tag;
    }
  }
  return {};
}

// ---- run [-test] ---------------------------------------------------------------

// The SOCKS inbounds of the merged document: what `run` serves.
std::vector<relay_listener> socks_inbounds(json_object *doc) {
  std::vector<relay_listener> out;
  json_object *inbounds = nullptr;
  if (!json_object_object_get_ex(doc, "inbounds", &inbounds)) return out;
  for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
    json_object *in = json_object_array_get_idx(inbounds, i);
    const char *protocol = str_of(in, "protocol"), *listen = str_of(in, "listen");
    json_object *port = nullptr;
    if (protocol && string(protocol) == "socks" && json_object_object_get_ex(in, "port", &port))
      out.push_back({listen && *listen ? listen : "0.0.0.0", json_object_get_int(port)});
  }
  return out;
}

bool config_name(const string &name) {
  for (const char *ext : {".json", ".jsonc", ".toml", ".yaml", ".yml"}) {
    size_t n = strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

int run_configs(const std::vector<string> &configs, const string &confdir, bool test) {
  std::vector<string> files = configs;
  if (!confdir.empty()) {
    DIR *dir = opendir(confdir.c_str());
    if (!dir) {
      print_version();
      printf("Failed to start: main: failed to read confdir %s\n", confdir.c_str());
      return 23;
    }
    std::vector<string> names;
    while (dirent *e = readdir(dir))
      if (config_name(e->d_name)) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const string &n : names) files.push_back(confdir + "/" + n);
  }
  print_version();
  string list = "[";
  for (size_t i = 0; i < files.size(); ++i) list += (i ? " " : "") + files[i];
  list += "]";
  if (files.empty()) {
    printf("Failed to start: main: failed to load config files: [] > main: no config file given\n");
    return 23;
  }
  json_object *doc = json_object_new_object();
  for (const string &f : files) {
    if (f.size() > 5 && (f.compare(f.size() - 5, 5, ".toml") == 0 || f.compare(f.size() - 5, 5, ".yaml") == 0 ||
                         f.compare(f.size() - 4, 4, ".yml") == 0)) {
      fprintf(stderr, "xray stand-in: %s configuration files are not implemented\n", f.c_str());
      json_object_put(doc);
      return 1;
    }
    json_object *file = json_object_from_file(f.c_str());
    if (!is_obj(file)) {
      printf("Failed to start: main: failed to load config files: %s > infra/conf/serial: failed to read config "
             "file: %s\n",
             list.c_str(), f.c_str());
      json_object_put(file);
      json_object_put(doc);
      return 23;
    }
    merge_file(doc, file, f.substr(f.rfind('/') + 1));
    json_object_put(file);
  }
  string err = check_document(doc);
  if (!err.empty()) {
    printf("Failed to start: main: failed to load config files: %s > %s\n", list.c_str(), err.c_str());
    json_object_put(doc);
    return 23;
  }
  err = check_server(doc);
  std::vector<relay_listener> listeners = socks_inbounds(doc);
  json_object_put(doc);
  if (!err.empty()) {
    printf("Failed to start: %s\n", err.c_str());
    return 23;
  }
  if (!test) return relay_serve("xray", "XRAY", listeners);
  printf("Configuration OK.\n");
  return 0;
}

// Go flag syntax: -name value, -name=value, --name value.
bool flag(const std::vector<string> &args, size_t *i, const char *name, string *value) {
  string a = args[*i];
  if (a.rfind("--", 0) == 0) a = a.substr(1);
  string prefix = string("-") + name;
  if (a == prefix) {
    if (*i + 1 >= args.size()) return false;
    *value = args[++*i];
    return true;
  }
  if (a.rfind(prefix + "=", 0) == 0) {
    *value = a.substr(prefix.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  record_call(argc, argv);
  std::vector<string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "version" && args[0] != "-version" && args[0] != "run" && args[0][0] != '-')) {
    fprintf(stderr, "xray stand-in: %s is not implemented\n", args.empty() ? "running without arguments" : args[0].c_str());
    return 1;
  }
  if (args[0] == "version" || args[0] == "-version") {
    print_version();
    return 0;
  }
  size_t start = args[0] == "run" ? 1 : 0;
  std::vector<string> configs;
  string confdir;
  bool test = false;
  for (size_t i = start; i < args.size(); ++i) {
    string value;
    if (args[i] == "-test" || args[i] == "--test") test = true;
    else if (flag(args, &i, "config", &value) || flag(args, &i, "c", &value)) configs.push_back(value);
    else if (flag(args, &i, "confdir", &value)) confdir = value;
    else {
      fprintf(stderr, "xray stand-in: argument %s is not implemented\n", args[i].c_str());
      return 1;
    }
  }
  return run_configs(configs, confdir, test);
}
