// The shared part of the opkg and apk stand-ins (see pkg_core.h).
#include "pkg_core.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pkg {

std::string root_path(const std::string &fixed) {
  const char *root = getenv("KX_PKG_ROOT");
  return std::string(root ? root : "") + fixed;
}

bool read_file(const std::string &path, std::string *text) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  text->clear();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  fclose(f);
  return true;
}

bool write_file(const std::string &path, const std::string &text) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) make_dirs(path.substr(0, slash));
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "we");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

void make_dirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void record_call(const char *program, int argc, char **argv) {
  std::string line = program;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  const char *proxy = getenv("http_proxy");
  if (proxy && *proxy) line += std::string(" [http_proxy=") + proxy + "]";
  record_note(line);
}

void record_note(const std::string &note) {
  const char *path = getenv("KX_PKG_CALLS");
  if (!path || !*path) return;
  std::string line = note + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

bool no_space_for(const std::string &package) {
  const char *v = getenv("KX_PKG_NO_SPACE");
  if (!v || !*v) return false;
  if (strcmp(v, "1") == 0) return true;
  const std::string list = std::string(",") + v + ",";
  return list.find("," + package + ",") != std::string::npos;
}

std::vector<std::map<std::string, std::string>> parse_stanzas(const std::string &text, const std::string &sep) {
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    size_t at = line.find(sep);
    if (at == std::string::npos || line[0] == ' ') continue;
    std::string value = line.substr(at + sep.size());
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    cur[line.substr(0, at)] = value;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split_depends(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // "a (>= 1)" names a.
    size_t space = cur.find_first_of(" (");
    std::string name = cur.substr(0, space);
    if (!name.empty()) out.push_back(name);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || (c == ' ' && cur.find('(') == std::string::npos && !cur.empty() && cur.back() != ' ')) {
      flush();
      continue;
    }
    if (c == ' ' && cur.empty()) continue;
    cur += c;
  }
  flush();
  return out;
}

namespace {

// A payload path the stand-ins accept: absolute, no empty, "." or ".."
// component (a package never writes outside its root).
bool payload_path_ok(const std::string &path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// The payload after the header stanza, or false.
bool read_payload(const std::string &text, size_t pos, std::vector<payload_file> *files) {
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) return false;
    const std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty()) continue;
    char path[4096];
    unsigned mode = 0;
    unsigned long long size = 0;
    int used = 0;
    if (sscanf(line.c_str(), "File: %4095s %o %llu%n", path, &mode, &size, &used) != 3 ||
        static_cast<size_t>(used) != line.size() || !payload_path_ok(path) || mode > 07777 ||
        size > text.size() - pos || text.compare(pos + size, 1, "\n") != 0)
      return false;
    files->push_back({path, mode, text.substr(pos, size)});
    pos += size + 1;
  }
  return true;
}

}  // namespace

bool read_archive(const std::string &text, package *out, std::string *why) {
  size_t header_end = text.find("\n\n");
  const std::string header = text.substr(0, header_end == std::string::npos ? text.size() : header_end + 1);
  auto stanzas = parse_stanzas(header, ":");
  out->files.clear();
  if (stanzas.size() != 1 || !stanzas[0].count("Package") || !stanzas[0].count("Version") ||
      !stanzas[0].count("Architecture") ||
      (header_end != std::string::npos && !read_payload(text, header_end + 2, &out->files))) {
    *why = "Malformed package file";
    return false;
  }
  auto &s = stanzas[0];
  out->name = s["Package"];
  out->version = s["Version"];
  out->arch = s["Architecture"];
  out->depends = split_depends(s["Depends"]);
  return true;
}

bool install_payload(const package &p, std::string *why) {
  for (const auto &f : p.files) {
    const std::string target = root_path(f.path);
    make_dirs(target.substr(0, target.rfind('/')));
    const std::string aside = target + ".pkg-new";
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < f.data.size();) {
      ssize_t n = write(fd, f.data.data() + done, f.data.size() - done);
      ok = n > 0;
      done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fchmod(fd, f.mode) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok || rename(aside.c_str(), target.c_str()) != 0) {
      unlink(aside.c_str());
      *why = "Cannot write " + f.path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

void remove_payload(const std::vector<std::string> &paths, const std::vector<std::string> &keep) {
  for (const auto &path : paths)
    if (std::find(keep.begin(), keep.end(), path) == keep.end()) unlink(root_path(path).c_str());
}

std::vector<std::string> payload_paths(const package &p) {
  std::vector<std::string> out;
  for (const auto &f : p.files) out.push_back(f.path);
  return out;
}

int version_compare(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit((unsigned char)a[ie])) ++ie;
      while (je < b.size() && isdigit((unsigned char)b[je])) ++je;
      unsigned long long x = strtoull(a.substr(i, ie - i).c_str(), nullptr, 10);
      unsigned long long y = strtoull(b.substr(j, je - j).c_str(), nullptr, 10);
      if (x != y) return x < y ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    int ca = i < a.size() ? (unsigned char)a[i] : 0;
    int cb = j < b.size() ? (unsigned char)b[j] : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  return 0;
}

namespace {

bool split_url(const std::string &url, std::string *host, std::string *port, std::string *path) {
  if (url.rfind("http://", 0) != 0) return false;
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  *path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(':');
  *host = authority.substr(0, colon);
  *port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  return !host->empty();
}

int connect_to(const std::string &host, const std::string &port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

bool http_get(const std::string &url, std::string *body, std::string *why) {
  std::string host, port, path;
  if (!split_url(url, &host, &port, &path)) {
    *why = "only http:// URLs are implemented by this stand-in: " + url;
    return false;
  }
  std::string target = path;
  const char *proxy = getenv("http_proxy");
  std::string chost = host, cport = port;
  if (proxy && *proxy) {
    std::string ppath;
    if (!split_url(proxy, &chost, &cport, &ppath)) {
      *why = std::string("unusable http_proxy: ") + proxy;
      return false;
    }
    target = url;
  }
  int fd = connect_to(chost, cport);
  if (fd < 0) {
    *why = "Failed to connect to " + chost + ":" + cport;
    return false;
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + host + ":" + port + "\r\nConnection: close\r\n\r\n";
  bool ok = write(fd, request.data(), request.size()) == (ssize_t)request.size();
  std::string answer;
  char buf[8192];
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, (size_t)n);
  close(fd);
  size_t head_end = answer.find("\r\n\r\n");
  if (!ok || head_end == std::string::npos) {
    *why = "Bad HTTP answer from " + url;
    return false;
  }
  int status = 0;
  if (sscanf(answer.c_str(), "HTTP/%*s %d", &status) != 1 || status != 200) {
    *why = "HTTP error " + std::to_string(status) + " for " + url;
    return false;
  }
  *body = answer.substr(head_end + 4);
  return true;
}

bool try_lockf(const std::string &path) {
  size_t slash = path.rfind('/');
  make_dirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  return fd >= 0 && lockf(fd, F_TLOCK, 0) == 0;
}

bool try_flock(const std::string &path) {
  size_t slash = path.rfind('/');
  make_dirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace pkg
