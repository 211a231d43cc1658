// Custom fragment rules, file helpers and the full engine check.
#include "singbox/custom_fragment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"
#include "proxy/link_mieru.h"
#include "singbox/singbox_config_model.h"

namespace {

constexpr const char *kModule = "custom_editor";
constexpr int kCheckTimeoutMs = 15000;
constexpr size_t kCheckOutputMax = 4095;

std::string format(const char *fmt, const char *a, size_t index = 0) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, a, index);
  return buf;
}

bool plain_string(json_object *value) { return value && json_is_plain_string(value); }

// Rule for inbounds, outbounds and dns.servers: objects with a type and an
// explicit tag, each tag once per array.
bool check_tagged_array(json_object *array, const char *label, std::string *message) {
  if (!json_object_is_type(array, json_type_array)) {
    *message = format("%s must be an array", label);
    return false;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *element = json_object_array_get_idx(array, i);
    char buf[600];
    if (!element || !json_object_is_type(element, json_type_object)) {
      snprintf(buf, sizeof buf, "%s[%zu] must be an object", label, i);
      *message = buf;
      return false;
    }
    json_object *type = json_member(element, "type");
    if (!plain_string(type) || json_object_get_string_len(type) == 0) {
      snprintf(buf, sizeof buf, "%s[%zu].type is required", label, i);
      *message = buf;
      return false;
    }
    json_object *tag = json_member(element, "tag");
    bool tag_ok = plain_string(tag) && json_object_get_string_len(tag) >= 1 && json_object_get_string_len(tag) <= 128;
    for (const char *p = tag_ok ? json_object_get_string(tag) : ""; tag_ok && *p; p++)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) tag_ok = false;
    if (!tag_ok) {
      snprintf(buf, sizeof buf, "%s[%zu].tag must be an explicit non-empty string", label, i);
      *message = buf;
      return false;
    }
    if (!seen.insert(json_object_get_string(tag)).second) {
      snprintf(buf, sizeof buf, "duplicate %s tag: %s", label, json_object_get_string(tag));
      *message = buf;
      return false;
    }
  }
  return true;
}

bool check_plain_array(json_object *array, const char *label, std::string *message) {
  if (!json_object_is_type(array, json_type_array)) {
    *message = format("%s must be an array", label);
    return false;
  }
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *element = json_object_array_get_idx(array, i);
    if (!element || !json_object_is_type(element, json_type_object)) {
      char buf[600];
      snprintf(buf, sizeof buf, "%s[%zu] must be an object", label, i);
      *message = buf;
      return false;
    }
  }
  return true;
}

bool valid_range(const char *text) {
  unsigned long n = 0, m = 0;
  const char *p = text;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) n = n * 10 + static_cast<unsigned long>(*p++ - '0');
  if (*p++ != '-' || !isdigit(static_cast<unsigned char>(*p))) return false;
  while (isdigit(static_cast<unsigned char>(*p))) m = m * 10 + static_cast<unsigned long>(*p++ - '0');
  return *p == '\0' && n >= 1 && n <= m && m <= 65535;
}

bool string_len_between(json_object *value, size_t lo, size_t hi) {
  if (!plain_string(value)) return false;
  size_t n = static_cast<size_t>(json_object_get_string_len(value));
  return n >= lo && n <= hi;
}

std::string mieru_error(json_object *o) {
  json_object *server = json_member(o, "server");
  if (!string_len_between(server, 1, SIZE_MAX)) return "outbounds[%zu].server is required for Mieru";
  json_object *port = json_member(o, "server_port");
  bool port_ok = false;
  if (port) {
    if (!json_object_is_type(port, json_type_int) || json_object_get_int64(port) < 1 ||
        json_object_get_int64(port) > 65535)
      return "outbounds[%zu].server_port must be 1-65535 for Mieru";
    port_ok = true;
  }
  json_object *ports = json_member(o, "server_ports");
  bool ports_ok = false;
  if (ports) {
    bool ok = false;
    if (plain_string(ports)) {
      ok = valid_range(json_object_get_string(ports));
    } else if (json_object_is_type(ports, json_type_array) && json_object_array_length(ports) > 0) {
      ok = true;
      for (size_t i = 0; i < json_object_array_length(ports); i++) {
        json_object *item = json_object_array_get_idx(ports, i);
        if (!plain_string(item) || !valid_range(json_object_get_string(item))) ok = false;
      }
    }
    if (!ok) return "outbounds[%zu].server_ports must contain N-M ranges for Mieru";
    ports_ok = true;
  }
  if (!port_ok && !ports_ok) return "outbounds[%zu] requires server_port or server_ports for Mieru";
  json_object *transport = json_member(o, "transport");
  if (!plain_string(transport) || (strcmp(json_object_get_string(transport), "TCP") != 0 &&
                                   strcmp(json_object_get_string(transport), "UDP") != 0))
    return "outbounds[%zu].transport must be TCP or UDP for Mieru";
  if (!string_len_between(json_member(o, "username"), 1, 64))
    return "outbounds[%zu].username must contain 1-64 UTF-8 bytes for Mieru";
  if (!string_len_between(json_member(o, "password"), 1, 64))
    return "outbounds[%zu].password must contain 1-64 UTF-8 bytes for Mieru";
  if (json_object *mux = json_member(o, "multiplexing")) {
    static const char *kModes[] = {"", "MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                   "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
    bool ok = false;
    for (const char *mode : kModes) ok = ok || (plain_string(mux) && strcmp(json_object_get_string(mux), mode) == 0);
    if (!ok) return "outbounds[%zu].multiplexing is invalid for Mieru";
  }
  if (json_object *pattern = json_member(o, "traffic_pattern")) {
    if (!plain_string(pattern) || !mieru_traffic_pattern_valid(json_object_get_string(pattern)))
      return "outbounds[%zu].traffic_pattern is invalid for Mieru";
  }
  return "";
}

unsigned array_len(json_object *value) {
  return value && json_object_is_type(value, json_type_array) ? static_cast<unsigned>(json_object_array_length(value))
                                                              : 0;
}

// Copies one live file into the check directory (no link followed on either
// side, the copy created exclusively).
bool copy_live_file(int src_dir, int dst_dir, const char *name) {
  unique_fd in(openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  unique_fd out(openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  char block[8192];
  for (;;) {
    ssize_t n = read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        unlinkat(dst_dir, name, 0);
        return false;
      }
      done += w;
    }
  }
  int saved = errno;
  unlinkat(dst_dir, name, 0);
  errno = saved;
  return false;
}

bool write_all(int fd, const char *data, size_t len) {
  for (size_t done = 0; done < len;) {
    ssize_t w = write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void remove_check_dir(const std::string &dir, const std::string &prefix) {
  if (dir.rfind(prefix, 0) != 0) return;
  unique_dir d(opendir(dir.c_str()));
  if (d) {
    while (dirent *e = readdir(d.get()))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
  }
  rmdir(dir.c_str());
}

bool is_real_dir(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int custom_fragment_name_is_safe(const char *name) {
  if (!name) return -1;
  size_t n = strlen(name);
  if (n < 6 || n > 128 || strcmp(name + n - 5, ".json") != 0 || strstr(name, "..")) return -1;
  for (const char *p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) && c < 0x80) && c != '-' && c != '_' && c != '.') return -1;
  }
  return 0;
}

int custom_fragment_dir_ensure() {
  const std::string dir = env_path(CUSTOM_FRAGMENT_DIR);
  if (mkdir_p(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return is_real_dir(dir) ? 0 : -1;
}

int custom_fragment_read(const char *name, std::string *text) {
  if (custom_fragment_name_is_safe(name) != 0 || !text) {
    errno = EINVAL;
    return -1;
  }
  unique_fd dir(open(env_path(CUSTOM_FRAGMENT_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return -1;
  unique_fd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > CUSTOM_FRAGMENT_MAX) {
    errno = EFBIG;
    return -1;
  }
  text->assign(static_cast<size_t>(st.st_size), '\0');
  for (size_t done = 0; done < text->size();) {
    ssize_t n = read(fd.get(), text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int custom_fragment_parse_strict(const char *text, size_t length, json_ptr *out) {
  if (!text || !out || length < 1 || length > CUSTOM_FRAGMENT_MAX) return -1;
  const json_parse_share share(std::string_view(text, length), kModule, "custom sing-box fragment");
  if (!share) return -1;
  json_tokener *tok = json_tokener_new_ex(32);
  if (!tok) return -1;
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_ptr value(json_tokener_parse_ex(tok, text, static_cast<int>(length)));
  bool ok = value && json_tokener_get_error(tok) == json_tokener_success;
  size_t used = ok ? json_tokener_get_parse_end(tok) : 0;
  json_tokener_free(tok);
  if (!ok || !json_object_is_type(value.get(), json_type_object)) return -1;
  for (size_t i = used; i < length; i++)
    if (!char_is_space(static_cast<unsigned char>(text[i]))) return -1;
  *out = std::move(value);
  return 0;
}

int custom_fragment_check_shape(json_object *fragment, std::string *message) {
  std::string local;
  std::string &msg = message ? *message : local;
  if (!fragment || !json_object_is_type(fragment, json_type_object)) {
    msg = "top-level JSON value must be an object";
    return -1;
  }
  if (json_object_object_length(fragment) == 0) {
    msg = "custom fragment must not be empty";
    return -1;
  }
  json_object_object_foreach(fragment, key, value) {
    if (strcmp(key, "inbounds") == 0 || strcmp(key, "outbounds") == 0) {
      if (!check_tagged_array(value, key, &msg)) return -1;
    } else if (strcmp(key, "route") == 0) {
      if (!json_object_is_type(value, json_type_object)) {
        msg = "route must be an object";
        return -1;
      }
      json_object *rules = json_member(value, "rules");
      if (rules && !check_plain_array(rules, "route.rules", &msg)) return -1;
    } else if (strcmp(key, "dns") == 0) {
      if (!json_object_is_type(value, json_type_object)) {
        msg = "dns must be an object";
        return -1;
      }
      json_object *servers = json_member(value, "servers");
      if (servers && !check_tagged_array(servers, "dns.servers", &msg)) return -1;
      json_object *rules = json_member(value, "rules");
      if (rules && !check_plain_array(rules, "dns.rules", &msg)) return -1;
    }
  }
  return 0;
}

int custom_fragment_check_mieru(json_object *fragment, std::string *message) {
  json_object *outbounds = json_member(fragment, "outbounds");
  for (size_t i = 0; i < array_len(outbounds); i++) {
    json_object *o = json_object_array_get_idx(outbounds, i);
    const char *type = json_get_string(o, "type");
    if (!type || strcmp(type, "mieru") != 0) continue;
    std::string fmt = mieru_error(o);
    if (fmt.empty()) continue;
    char buf[256];
    snprintf(buf, sizeof buf, fmt.c_str(), i);
    if (message) *message = buf;
    return -1;
  }
  return 0;
}

void custom_fragment_counts_of(json_object *fragment, custom_fragment_counts *counts) {
  *counts = custom_fragment_counts{};
  counts->inbounds = array_len(json_member(fragment, "inbounds"));
  counts->outbounds = array_len(json_member(fragment, "outbounds"));
  counts->route_rules = array_len(json_member(json_member(fragment, "route"), "rules"));
  counts->dns_servers = array_len(json_member(json_member(fragment, "dns"), "servers"));
  counts->dns_rules = array_len(json_member(json_member(fragment, "dns"), "rules"));
}

json_ptr custom_fragment_counts_json(const custom_fragment_counts &c) {
  json_ptr obj(json_object_new_object());
  json_object_object_add(obj.get(), "inbounds", json_object_new_int64(c.inbounds));
  json_object_object_add(obj.get(), "outbounds", json_object_new_int64(c.outbounds));
  json_object_object_add(obj.get(), "route_rules", json_object_new_int64(c.route_rules));
  json_object_object_add(obj.get(), "dns_servers", json_object_new_int64(c.dns_servers));
  json_object_object_add(obj.get(), "dns_rules", json_object_new_int64(c.dns_rules));
  return obj;
}

int custom_fragment_summary(const char *name, int64_t size, time_t mtime, json_object *files) {
  std::string text;
  json_ptr fragment;
  std::string error;
  bool valid = false;
  if (custom_fragment_read(name, &text) != 0 || custom_fragment_parse_strict(text.data(), text.size(), &fragment) != 0)
    error = "cannot read or parse strict JSON";
  else
    valid = custom_fragment_check_shape(fragment.get(), &error) == 0 &&
            custom_fragment_check_mieru(fragment.get(), &error) == 0;
  custom_fragment_counts counts;
  if (valid) custom_fragment_counts_of(fragment.get(), &counts);
  json_object *summary = json_object_new_object();
  if (!summary) return -1;
  json_object_object_add(summary, "name", json_object_new_string(name));
  json_object_object_add(summary, "size", json_object_new_int64(size));
  json_object_object_add(summary, "mtime", json_object_new_int64(static_cast<int64_t>(mtime)));
  json_object_object_add(summary, "valid", json_object_new_boolean(valid));
  if (!valid) json_object_object_add(summary, "error", json_object_new_string(error.c_str()));
  json_object_object_add(summary, "sections", custom_fragment_counts_json(counts).release());
  return json_object_array_add(files, summary) == 0 ? 0 : -1;
}

void custom_fragment_runtime_tags(const char *live_file, const char *member, json_object *tags) {
  std::string path = env_path(SINGBOX_CONFIG_DIR) + "/" + live_file;
  if (path.size() > 4095) return;
  std::optional<std::string> text = file_read_all(path.c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : nullptr;
  json_object *array = json_member(doc.get(), member);
  for (size_t i = 0; i < array_len(array); i++) {
    const char *tag = json_get_string(json_object_array_get_idx(array, i), "tag");
    if (tag && *tag && !json_string_array_contains(tags, tag))
      json_object_array_add(tags, json_object_new_string(tag));
  }
}

int custom_fragment_full_check(const char *name, const char *content, size_t length, std::string *message) {
  std::string local;
  std::string &msg = message ? *message : local;
  if (custom_fragment_name_is_safe(name) != 0 || (content && (length < 1 || length > CUSTOM_FRAGMENT_MAX))) {
    msg = "invalid validation request";
    return -1;
  }
  std::string binary;
  if (!singbox_binary_path(binary)) {
    msg = "sing-box binary is not installed; full check skipped";
    return 0;
  }
  const std::string live = env_path(SINGBOX_CONFIG_DIR);
  if (!is_real_dir(live)) {
    msg = "Kestrelix runtime config is not available; full check skipped";
    return 0;
  }
  const std::string prefix = env_path("/tmp/kxce-check.");
  std::string dir = prefix + "XXXXXX";
  if (!mkdtemp(dir.data())) {
    msg = std::string("cannot create temporary validation directory: ") + strerror(errno);
    return -1;
  }
  int result = -1;
  int copied = 0;
  bool prepared = true;
  int saved = 0;
  {
    unique_fd src(open(live.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    unique_fd dst(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    unique_dir listing(src ? fdopendir(dup(src.get())) : nullptr);
    if (!src || !dst || !listing) {
      prepared = false;
      saved = errno;
    }
    while (prepared && listing) {
      dirent *e = readdir(listing.get());
      if (!e) break;
      size_t n = strlen(e->d_name);
      if (n < 6 || strcmp(e->d_name + n - 5, ".json") != 0) continue;
      struct stat st {};
      if (fstatat(src.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (dir.size() + 1 + n > 4095) {
        prepared = false;
        saved = ENAMETOOLONG;
        break;
      }
      if (!copy_live_file(src.get(), dst.get(), e->d_name)) {
        prepared = false;
        saved = errno;
        break;
      }
      copied++;
    }
    if (prepared) {
      std::string candidate = std::string("50-custom-") + name;
      unlinkat(dst.get(), candidate.c_str(), 0);
      if (content) {
        unique_fd out(openat(dst.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out || !write_all(out.get(), content, length) || fsync(out.get()) != 0) {
          prepared = false;
          saved = errno;
        }
      }
    }
  }
  if (!prepared || copied == 0) {
    msg = std::string("cannot prepare full configuration check: ") + strerror(saved ? saved : ENOENT);
  } else {
    std::string output;
    command_outcome outcome;
    // The daemon's stop ends the check: its caller is answered by then.
    command_run_argv_timeout({binary, "check", "-C", dir, "--disable-color"}, kCheckTimeoutMs, &output,
                             kCheckOutputMax, &outcome, command_stop::on_shutdown);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (outcome.stopped_for_shutdown) {
      msg = "daemon is stopping";
    } else if (outcome.timed_out) {
      msg = "sing-box check timed out after 15 seconds";
    } else if (outcome.status == 0) {
      msg = "full sing-box config check passed";
      result = 1;
    } else if (!output.empty()) {
      msg = kx_redact_text(output);
    } else if (outcome.signal != 0) {
      msg = "sing-box check failed";
    } else {
      msg = "sing-box check failed with exit status " + std::to_string(outcome.status);
    }
  }
  remove_check_dir(dir, prefix);
  return result;
}
