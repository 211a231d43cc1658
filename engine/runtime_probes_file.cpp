// The capability answers file (see runtime_probes_file.h). Format, one record
// per line:
//   kestrelix-runtime-probes 1
//   binary <dev> <ino> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <path>
//   version <text>                                  (when the version is known)
//   probe <1|0> <file template> <document>          (one line per answer)
#include "engine/runtime_probes_file.h"

#include <sstream>

#include "core/logger.h"
#include "core/private_file.h"
#include "core/thread_annotations.h"
#include "engine/runtime_probes.h"

namespace {

constexpr const char *kModule = "proxy_runtime_support";
constexpr const char *kHeader = "kestrelix-runtime-probes 1";
constexpr const char kBinaryTag[] = "binary ";
constexpr const char kVersionTag[] = "version ";
constexpr const char kProbeTag[] = "probe ";
// A few dozen one-line documents and a path.
constexpr size_t kFileMax = 256u * 1024;

// The attached file, and the lock that lets one writer at a time save it.
struct probes_file_state {
  kx_mutex attached_lock;
  std::string attached GUARDED_BY(attached_lock);
  kx_mutex save_lock;
};
probes_file_state g_file;

bool starts_with(const std::string &line, const char *tag) { return line.rfind(tag, 0) == 0; }

bool parse_binary_line(const std::string &line, RuntimeProbeImage *image) {
  if (!starts_with(line, kBinaryTag)) return false;
  const size_t at = sizeof kBinaryTag - 1;
  const size_t taken = binary_identity_parse(line.c_str() + at, &image->identity);
  if (taken == 0) return false;
  image->path = line.substr(at + taken);
  return !image->path.empty();
}

// "probe <1|0> <template> <document>"; the template has no blank.
bool parse_probe_line(const std::string &line, RuntimeProbeAnswer *answer) {
  if (!starts_with(line, kProbeTag)) return false;
  const size_t result_at = sizeof kProbeTag - 1;
  if (line.size() < result_at + 2 || (line[result_at] != '0' && line[result_at] != '1') || line[result_at + 1] != ' ')
    return false;
  answer->result = line[result_at] - '0';
  const size_t template_at = result_at + 2;
  const size_t blank = line.find(' ', template_at);
  if (blank == std::string::npos || blank == template_at || blank + 1 >= line.size()) return false;
  answer->file_template = line.substr(template_at, blank - template_at);
  answer->document = line.substr(blank + 1);
  return true;
}

// The image of a well-formed file; false for anything else.
bool parse(const std::string &text, RuntimeProbeImage *image) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  if (!std::getline(in, line) || !parse_binary_line(line, image)) return false;
  while (std::getline(in, line)) {
    if (starts_with(line, kVersionTag) && image->version.empty()) {
      image->version = line.substr(sizeof kVersionTag - 1);
      if (image->version.empty() || image->version.find(' ') != std::string::npos) return false;
      continue;
    }
    RuntimeProbeAnswer answer;
    if (!parse_probe_line(line, &answer)) return false;
    image->answers.push_back(std::move(answer));
  }
  return true;
}

bool fits_one_line(const std::string &text) { return text.find_first_of("\r\n") == std::string::npos; }

// An empty text when there is nothing to keep.
std::string format(const RuntimeProbeImage &image) {
  if (image.path.empty() || !fits_one_line(image.path)) return {};
  std::string text = std::string(kHeader) + "\n" + kBinaryTag + binary_identity_format(image.identity) + " " +
                     image.path + "\n";
  if (!image.version.empty() && fits_one_line(image.version)) text += kVersionTag + image.version + "\n";
  for (const RuntimeProbeAnswer &answer : image.answers) {
    if (answer.file_template.find_first_of(" \r\n") != std::string::npos || !fits_one_line(answer.document)) continue;
    text += std::string(kProbeTag) + (answer.result == 1 ? "1 " : "0 ") + answer.file_template + " " +
            answer.document + "\n";
  }
  return text;
}

void save_attached() {
  std::string path;
  {
    kx_lock_guard lock(g_file.attached_lock);
    path = g_file.attached;
  }
  if (!path.empty()) runtime_probes_file_save(path);
}

}  // namespace

int runtime_probes_file_load(const std::string &path) {
  std::string text;
  const private_file_status read = private_file_read(path, kFileMax, &text);
  if (read == private_file_status::refused)
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring %s: not private to this user", path.c_str());
  if (read != private_file_status::read) return 0;
  RuntimeProbeImage image;
  if (!parse(text, &image)) {
    logger_log(LOG_LEVEL_WARN, kModule, "Ignoring malformed %s", path.c_str());
    return 0;
  }
  const int restored = runtime_probes_restore(image);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restored %d sing-box capability answer(s) from %s", restored, path.c_str());
  return restored;
}

int runtime_probes_file_save(const std::string &path) {
  if (path.empty()) return -1;
  // One writer at a time, each with the latest answers: two answers in a row
  // must not leave the older set on disk.
  kx_lock_guard lock(g_file.save_lock);
  const std::string text = format(runtime_probes_snapshot());
  return text.empty() ? -1 : private_file_write(path, text);
}

void runtime_probes_file_attach(const std::string &path) {
  {
    kx_lock_guard lock(g_file.attached_lock);
    g_file.attached = path;
  }
  runtime_probes_file_load(path);
  runtime_probes_set_answer_hook(path.empty() ? nullptr : save_attached);
}
