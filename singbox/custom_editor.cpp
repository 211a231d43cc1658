// The custom fragment editor: the status reply and the six deferred
// operations over the fragment directory.
#include "singbox/custom_editor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/singbox_version.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "core/version.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"
#include "singbox/custom_fragment.h"

namespace {

constexpr int kGenerateTimeoutMs = 5000;
constexpr size_t kGenerateOutputMax = 1023;
constexpr const char *kLockName = ".kestrelix-custom-editor.lock";
constexpr const char *kUnsafeName = "name must be a safe .json basename";

json_ptr error_reply(const char *code, const std::string &message) { return json_error_object(code, message.c_str()); }

std::string sys_error(int err) { return strerror(err ? err : EIO); }

struct locked_dir {
  unique_fd dir;
  unique_fd lock;
};

// Opens the fragment directory (no link) and takes the editor's lock file.
bool open_locked(locked_dir *out) {
  if (custom_fragment_dir_ensure() != 0) return false;
  out->dir.reset(open(env_path(CUSTOM_FRAGMENT_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out->dir) return false;
  out->lock.reset(openat(out->dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out->lock) return false;
  while (flock(out->lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// An existing entry of the name must be a regular file.
bool entry_is_regular_or_missing(int dir, const char *name) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool store_fragment(const std::string &name, const std::string &content) {
  locked_dir d;
  if (!open_locked(&d) || !entry_is_regular_or_missing(d.dir.get(), name.c_str())) return false;
  const std::string tmp = ".kxce-" + std::to_string(getpid()) + ".tmp";
  unlinkat(d.dir.get(), tmp.c_str(), 0);
  unique_fd fd(openat(d.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t w = write(fd.get(), content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      ok = false;
    } else {
      done += static_cast<size_t>(w);
    }
  }
  ok = ok && fchmod(fd.get(), 0600) == 0 && fsync(fd.get()) == 0;
  int saved = errno;
  fd.reset();
  if (ok && renameat(d.dir.get(), tmp.c_str(), d.dir.get(), name.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlinkat(d.dir.get(), tmp.c_str(), 0);
    errno = saved;
    return false;
  }
  fsync(d.dir.get());
  return true;
}

json_ptr op_files() {
  const std::string dir_path = env_path(CUSTOM_FRAGMENT_DIR);
  auto storage_error = [&](int err) {
    return error_reply("storage_error", "cannot list " + dir_path + ": " + sys_error(err));
  };
  if (custom_fragment_dir_ensure() != 0) return storage_error(errno);
  unique_fd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return storage_error(errno);
  unique_dir listing(fdopendir(dup(dir.get())));
  if (!listing) return storage_error(errno);
  json_ptr files(json_object_new_array());
  errno = 0;
  while (dirent *e = readdir(listing.get())) {
    if (custom_fragment_name_is_safe(e->d_name) != 0) continue;
    struct stat st {};
    if (fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
      continue;
    if (custom_fragment_summary(e->d_name, st.st_size, st.st_mtime, files.get()) != 0) return storage_error(ENOMEM);
  }
  if (errno != 0) return storage_error(errno);
  json_ptr reply = json_ok_object(true);
  json_object_object_add(reply.get(), "files", files.release());
  json_object *tags = json_object_new_object();
  json_object *inbounds = json_object_new_array();
  json_object *outbounds = json_object_new_array();
  custom_fragment_runtime_tags("20-inbounds.json", "inbounds", inbounds);
  custom_fragment_runtime_tags("30-outbounds.json", "outbounds", outbounds);
  json_object_object_add(tags, "inbounds", inbounds);
  json_object_object_add(tags, "outbounds", outbounds);
  json_object_object_add(reply.get(), "runtime_tags", tags);
  return reply;
}

json_ptr read_failure(const std::string &name, int err) {
  return error_reply(err == ENOENT ? "not_found" : "storage_error", "cannot read " + name + ": " + sys_error(err));
}

json_ptr op_get(const custom_editor_request &rec) {
  if (custom_fragment_name_is_safe(rec.name.c_str()) != 0) return error_reply("invalid_name", kUnsafeName);
  std::string text;
  if (custom_fragment_read(rec.name.c_str(), &text) != 0) return read_failure(rec.name, errno);
  json_ptr reply = json_ok_object(true);
  json_object_object_add(reply.get(), "name", json_object_new_string(rec.name.c_str()));
  json_object_object_add(reply.get(), "content", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  json_object_object_add(reply.get(), "size", json_object_new_int64(static_cast<int64_t>(text.size())));
  return reply;
}

struct generator_kind {
  const char *kind;
  std::vector<std::string> args;
};

const std::vector<generator_kind> &generator_kinds() {
  static const std::vector<generator_kind> kinds = {
      {"uuid", {"uuid"}},
      {"password", {"rand", "--base64", "24"}},
      {"short_id", {"rand", "--hex", "8"}},
      {"shadowsocks_2022_128", {"rand", "--base64", "16"}},
      {"shadowsocks_2022_256", {"rand", "--base64", "32"}},
      {"reality_keypair", {"reality-keypair"}},
  };
  return kinds;
}

// The value after "<key>" up to the end of its line (1..255 characters).
std::string line_value(const std::string &output, const char *key) {
  size_t at = output.find(key);
  if (at == std::string::npos) return "";
  at += strlen(key);
  std::string value = output.substr(at, output.find_first_of("\r\n", at) - at);
  return value.size() >= 1 && value.size() <= 255 ? value : "";
}

json_ptr op_generate(const custom_editor_request &rec) {
  auto failed = [](const std::string &message) { return error_reply("generation_failed", message); };
  if (rec.kind.empty()) return error_reply("invalid_arguments", "kind string argument is required");
  const generator_kind *kind = nullptr;
  for (const generator_kind &k : generator_kinds())
    if (rec.kind == k.kind) kind = &k;
  if (!kind) return failed("unsupported generator kind");
  std::string binary;
  if (!singbox_binary_path(binary)) return failed("sing-box is not executable");
  std::vector<std::string> argv = {binary, "generate"};
  argv.insert(argv.end(), kind->args.begin(), kind->args.end());
  std::string output;
  command_outcome outcome;
  command_run_argv_timeout(argv, kGenerateTimeoutMs, &output, kGenerateOutputMax, &outcome, command_stop::on_shutdown);
  if (outcome.timed_out) return failed("sing-box generator timed out");
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (outcome.status != 0 || output.empty())
    return failed(output.empty() ? "sing-box generator failed" : kx_redact_text(output));
  json_ptr reply = json_ok_object(true);
  json_object_object_add(reply.get(), "kind", json_object_new_string(kind->kind));
  if (strcmp(kind->kind, "reality_keypair") == 0) {
    std::string priv = line_value(output, "PrivateKey: ");
    std::string pub = line_value(output, "PublicKey: ");
    if (priv.empty() || pub.empty()) return failed("invalid reality-keypair output");
    json_object_object_add(reply.get(), "private_key", json_object_new_string(priv.c_str()));
    json_object_object_add(reply.get(), "public_key", json_object_new_string(pub.c_str()));
  } else {
    if (output.size() >= 256) return failed("generated value is too long");
    json_object_object_add(reply.get(), "value", json_object_new_string(output.c_str()));
  }
  return reply;
}

json_ptr check_reply(const std::string &name, int check, const std::string &detail) {
  json_ptr reply = json_ok_object(true);
  json_object_object_add(reply.get(), "name", json_object_new_string(name.c_str()));
  json_object_object_add(reply.get(), "check", json_object_new_string(check == 1 ? "passed" : "skipped"));
  json_object_object_add(reply.get(), "detail", json_object_new_string(detail.c_str()));
  return reply;
}

json_ptr op_validate_or_save(const custom_editor_request &rec, bool save) {
  auto invalid = [](const std::string &message) {
    return error_reply("validation_failed", message.empty() ? "invalid document" : message);
  };
  if (custom_fragment_name_is_safe(rec.name.c_str()) != 0) return invalid(kUnsafeName);
  if (!rec.has_content || rec.content.empty() || rec.content.size() > CUSTOM_FRAGMENT_MAX) {
    char buf[96];
    snprintf(buf, sizeof buf, "content must be between 1 and %u bytes", static_cast<unsigned>(CUSTOM_FRAGMENT_MAX));
    return invalid(buf);
  }
  json_ptr fragment;
  if (custom_fragment_parse_strict(rec.content.data(), rec.content.size(), &fragment) != 0)
    return invalid("content must be one strict UTF-8 JSON object without comments");
  std::string message;
  if (custom_fragment_check_shape(fragment.get(), &message) != 0 ||
      custom_fragment_check_mieru(fragment.get(), &message) != 0)
    return invalid(message);
  custom_fragment_counts counts;
  custom_fragment_counts_of(fragment.get(), &counts);
  std::string detail;
  int check = custom_fragment_full_check(rec.name.c_str(), rec.content.data(), rec.content.size(), &detail);
  if (check < 0) return invalid(detail.empty() ? "full sing-box config check failed" : detail);
  if (save && !store_fragment(rec.name, rec.content))
    return error_reply("storage_error", "cannot save " + rec.name + ": " + sys_error(errno));
  json_ptr reply = check_reply(rec.name, check, detail);
  json_object_object_add(reply.get(), "sections", custom_fragment_counts_json(counts).release());
  if (save) json_object_object_add(reply.get(), "saved", json_object_new_boolean(1));
  return reply;
}

json_ptr op_delete(const custom_editor_request &rec) {
  if (custom_fragment_name_is_safe(rec.name.c_str()) != 0) return error_reply("invalid_name", kUnsafeName);
  std::string text;
  if (custom_fragment_read(rec.name.c_str(), &text) != 0) return read_failure(rec.name, errno);
  std::string detail;
  int check = custom_fragment_full_check(rec.name.c_str(), nullptr, 0, &detail);
  if (check < 0)
    return error_reply("validation_failed", detail.empty() ? "full sing-box config check failed" : detail);
  locked_dir d;
  bool ok = open_locked(&d);
  if (ok) {
    struct stat st {};
    if (fstatat(d.dir.get(), rec.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      ok = false;
    } else {
      ok = unlinkat(d.dir.get(), rec.name.c_str(), 0) == 0;
      if (ok) fsync(d.dir.get());
    }
  }
  if (!ok) return error_reply("storage_error", "cannot delete " + rec.name + ": " + sys_error(errno));
  json_ptr reply = check_reply(rec.name, check, detail);
  json_object_object_add(reply.get(), "deleted", json_object_new_boolean(1));
  return reply;
}

}  // namespace

json_ptr custom_editor_run(const custom_editor_request &rec) {
  switch (rec.op) {
    case CUSTOM_EDITOR_FILES: return op_files();
    case CUSTOM_EDITOR_GET: return op_get(rec);
    case CUSTOM_EDITOR_GENERATE: return op_generate(rec);
    case CUSTOM_EDITOR_VALIDATE: return op_validate_or_save(rec, false);
    case CUSTOM_EDITOR_SAVE: return op_validate_or_save(rec, true);
    case CUSTOM_EDITOR_DELETE: return op_delete(rec);
    default: return error_reply("internal_error", "unknown custom editor operation");
  }
}


json_ptr custom_editor_status_reply() {
  json_ptr reply = json_ok_object(true);
  if (!reply) return reply;
  struct stat st {};
  std::string binary;
  bool runtime = lstat(env_path(SINGBOX_CONFIG_DIR).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  json_object_object_add(reply.get(), "version", json_object_new_string(KX_VERSION));
  json_object_object_add(reply.get(), "config_dir", json_object_new_string(CUSTOM_FRAGMENT_DIR));
  json_object_object_add(reply.get(), "runtime_available", json_object_new_boolean(runtime));
  json_object_object_add(reply.get(), "sing_box_available", json_object_new_boolean(singbox_binary_path(binary)));
  json_object_object_add(reply.get(), "singbox_1_14", json_object_new_boolean(sing_box_version_is_1_14()));
  json_object_object_add(reply.get(), "max_file_size", json_object_new_int64(CUSTOM_FRAGMENT_MAX));
  return reply;
}
