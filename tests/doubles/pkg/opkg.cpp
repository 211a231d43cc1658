// Stand-in for opkg (opkg-lede) over a package database below KX_PKG_ROOT:
// update (feeds of /etc/opkg/*feeds.conf, their uncompressed "Packages"
// index fetched over plain HTTP), install (names or archive files, with
// dependencies), remove, upgrade, list, list-installed, list-upgradable and
// --version. Like opkg it takes /var/lock/opkg.lock with lockf on every run
// and fails at once when it is held; it checks the architecture of
// /etc/opkg.conf's "arch" lines and, in the "no space left" mode, refuses
// before it changes anything. An install puts the archive's payload in place
// and lists it in /usr/lib/opkg/info/<pkg>.list (one path a line, beside the
// package's .control); a remove takes those files away, an upgrade the ones
// the new version no longer carries. Anything else it says it does not
// implement.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg_core.h"

namespace {

using pkg::package;

constexpr int kExitFailure = 255;
constexpr int kExitUsage = 1;
const char kStatusPath[] = "/usr/lib/opkg/status";
const char kListsDir[] = "/var/opkg-lists";
const char kInfoDir[] = "/usr/lib/opkg/info";

struct feed {
  std::string name;
  std::string url;
};

struct state {
  std::set<std::string> archs{"all", "noarch"};
  std::vector<feed> feeds;
  std::vector<std::map<std::string, std::string>> status;  // installed stanzas
  std::vector<package> available;
  std::vector<std::string> errors;  // "Collected errors"

  std::map<std::string, std::string> *installed(const std::string &name) {
    for (auto &s : status)
      if (s["Package"] == name) return &s;
    return nullptr;
  }
  const package *candidate(const std::string &name) const {
    const package *best = nullptr;
    for (const auto &p : available)
      if (p.name == name && archs.count(p.arch) && (!best || pkg::version_compare(best->version, p.version) < 0))
        best = &p;
    return best;
  }
  bool known_elsewhere(const std::string &name) const {
    for (const auto &p : available)
      if (p.name == name) return true;
    return false;
  }
};

int finish(state &st, int code) {
  if (!st.errors.empty()) {
    fprintf(stderr, "Collected errors:\n");
    for (const auto &e : st.errors) fprintf(stderr, " * %s\n", e.c_str());
  }
  return code;
}

bool load_conf(state &st) {
  std::string text;
  if (!pkg::read_file(pkg::root_path("/etc/opkg.conf"), &text)) {
    st.errors.push_back("opkg_conf_parse_file: Failed to open /etc/opkg.conf: No such file or directory.");
    return false;
  }
  auto words = [](const std::string &line) {
    std::vector<std::string> w;
    char buf[512];
    size_t pos = 0;
    while (pos < line.size() && sscanf(line.c_str() + pos, "%511s", buf) == 1) {
      w.emplace_back(buf);
      pos = line.find(buf, pos) + strlen(buf);
    }
    return w;
  };
  auto each_line = [&](const std::string &t, auto fn) {
    size_t pos = 0;
    while (pos < t.size()) {
      size_t lf = t.find('\n', pos);
      fn(words(t.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos)));
      pos = lf == std::string::npos ? t.size() : lf + 1;
    }
  };
  each_line(text, [&](const std::vector<std::string> &w) {
    if (w.size() >= 2 && w[0] == "arch") st.archs.insert(w[1]);
  });
  for (const char *conf : {"/etc/opkg/distfeeds.conf", "/etc/opkg/customfeeds.conf"}) {
    std::string feeds;
    if (!pkg::read_file(pkg::root_path(conf), &feeds)) continue;
    each_line(feeds, [&](const std::vector<std::string> &w) {
      if (w.size() >= 3 && (w[0] == "src/gz" || w[0] == "src")) st.feeds.push_back({w[1], w[2]});
    });
  }
  std::string status;
  if (pkg::read_file(pkg::root_path(kStatusPath), &status)) st.status = pkg::parse_stanzas(status, ": ");
  for (const auto &f : st.feeds) {
    std::string index;
    if (!pkg::read_file(pkg::root_path(std::string(kListsDir) + "/" + f.name), &index)) continue;
    for (auto &s : pkg::parse_stanzas(index, ": "))
      st.available.push_back({s["Package"], s["Version"], s["Architecture"], pkg::split_depends(s["Depends"]),
                              s["Filename"], f.url, {}});
  }
  return true;
}

bool save_status(state &st) {
  std::string text;
  for (auto &s : st.status) {
    for (const char *key : {"Package", "Version", "Depends", "Status", "Architecture", "Installed-Time"})
      if (s.count(key) && !s[key].empty()) text += std::string(key) + ": " + s[key] + "\n";
    text += "\n";
  }
  return pkg::write_file(pkg::root_path(kStatusPath), text);
}

std::string join(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void record_installed(state &st, const package &p) {
  std::map<std::string, std::string> s{{"Package", p.name},
                                       {"Version", p.version},
                                       {"Depends", join(p.depends)},
                                       {"Status", "install user installed"},
                                       {"Architecture", p.arch},
                                       {"Installed-Time", std::to_string(time(nullptr))}};
  if (auto *old = st.installed(p.name)) *old = s;
  else st.status.push_back(s);
}

// Fetches and checks the archive of an index entry: its payload lands in `p`.
bool fetch_archive(state &st, package &p) {
  std::string url = p.feed + "/" + p.file;
  printf("Downloading %s\n", url.c_str());
  std::string body, why;
  package got;
  if (!pkg::http_get(url, &body, &why) || !pkg::read_archive(body, &got, &why) || got.name != p.name ||
      got.version != p.version) {
    st.errors.push_back("opkg_download_pkg: Failed to download " + url + ": " + (why.empty() ? "bad archive" : why));
    return false;
  }
  p.files = std::move(got.files);
  return true;
}

std::string info_path(const std::string &name, const char *suffix) {
  return pkg::root_path(std::string(kInfoDir) + "/" + name + suffix);
}

// The files an installed package owns, from its .list.
std::vector<std::string> owned_files(const std::string &name) {
  std::vector<std::string> out;
  std::string text;
  if (!pkg::read_file(info_path(name, ".list"), &text)) return out;
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    if (lf > pos) out.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

// The payload in place (what an older version owned and this one does not
// carry goes) and the package's info files written.
bool unpack(state &st, const package &p) {
  std::string why;
  if (!pkg::install_payload(p, &why)) {
    st.errors.push_back("opkg_install_pkg: Failed to unpack package " + p.name + ": " + why);
    return false;
  }
  const std::vector<std::string> files = pkg::payload_paths(p);
  pkg::remove_payload(owned_files(p.name), files);
  std::string list, control = "Package: " + p.name + "\nVersion: " + p.version + "\n";
  for (const auto &f : files) list += f + "\n";
  if (!p.depends.empty()) control += "Depends: " + join(p.depends) + "\n";
  control += "Architecture: " + p.arch + "\n";
  return pkg::write_file(info_path(p.name, ".list"), list) && pkg::write_file(info_path(p.name, ".control"), control);
}

void forget_files(const std::string &name) {
  pkg::remove_payload(owned_files(name));
  unlink(info_path(name, ".list").c_str());
  unlink(info_path(name, ".control").c_str());
}

// The packages to install for `p` (dependencies first), or false.
bool plan(state &st, const package &p, std::vector<package> *steps, std::set<std::string> *seen) {
  if (!seen->insert(p.name).second) return true;
  for (const auto &dep : p.depends) {
    if (st.installed(dep)) continue;
    const package *c = st.candidate(dep);
    if (!c) {
      st.errors.push_back("satisfy_dependencies_for: Cannot satisfy the following dependencies for " + p.name + ":");
      st.errors.push_back("\t" + dep);
      return false;
    }
    if (!plan(st, *c, steps, seen)) return false;
  }
  steps->push_back(p);
  return true;
}

bool check_space(state &st, const std::vector<package> &steps) {
  for (const package &p : steps) {
    if (!pkg::no_space_for(p.name)) continue;
    st.errors.push_back("verify_pkg_installable: Only have 0kb available on filesystem /overlay, pkg " + p.name +
                        " needs 12");
    return false;
  }
  return true;
}

// `steps` from the feed are fetched here; a local archive (the last step of
// an install from a file) arrives with its payload.
int apply_steps(state &st, std::vector<package> steps, bool last_is_local) {
  if (!check_space(st, steps)) return kExitFailure;
  for (size_t i = 0; i < steps.size(); ++i)
    if (!(last_is_local && i + 1 == steps.size()) && !fetch_archive(st, steps[i])) return kExitFailure;
  for (const auto &p : steps) {
    auto *old = st.installed(p.name);
    if (old) printf("Upgrading %s on root from %s to %s...\n", p.name.c_str(), (*old)["Version"].c_str(), p.version.c_str());
    else printf("Installing %s (%s) to root...\n", p.name.c_str(), p.version.c_str());
    if (!unpack(st, p)) {
      save_status(st);  // what was unpacked before stays installed
      return kExitFailure;
    }
    record_installed(st, p);
  }
  for (const auto &p : steps) printf("Configuring %s.\n", p.name.c_str());
  return save_status(st) ? 0 : kExitFailure;
}

int install_file(state &st, const std::string &path) {
  std::string text, why;
  package p;
  if (!pkg::read_file(path, &text) || !pkg::read_archive(text, &p, &why)) {
    st.errors.push_back("pkg_init_from_file: Malformed package file " + path + ".");
    return kExitFailure;
  }
  if (!st.archs.count(p.arch)) {
    st.errors.push_back("pkg_hash_fetch_best_installation_candidate: Packages for " + p.name +
                        " found, but incompatible with the architectures configured");
    st.errors.push_back("opkg_install_cmd: Cannot install package " + p.name + ".");
    return kExitFailure;
  }
  std::vector<package> steps;
  std::set<std::string> seen;
  if (!plan(st, p, &steps, &seen)) return kExitFailure;
  return apply_steps(st, steps, true);
}

int install(state &st, const std::vector<std::string> &names) {
  if (names.empty()) {
    fprintf(stderr, "opkg: the ``install'' command requires at least one argument\n");
    return kExitUsage;
  }
  int rc = 0;
  for (const auto &name : names) {
    if (name.find('/') != std::string::npos) {
      if (int r = install_file(st, name)) rc = r;
      continue;
    }
    const package *c = st.candidate(name);
    if (!c) {
      if (st.known_elsewhere(name))
        st.errors.push_back("pkg_hash_fetch_best_installation_candidate: Packages for " + name +
                            " found, but incompatible with the architectures configured");
      else printf("Unknown package '%s'.\n", name.c_str());
      st.errors.push_back("opkg_install_cmd: Cannot install package " + name + ".");
      rc = kExitFailure;
      continue;
    }
    auto *old = st.installed(name);
    if (old && pkg::version_compare((*old)["Version"], c->version) >= 0) {
      printf("Package %s (%s) installed in root is up to date.\n", name.c_str(), (*old)["Version"].c_str());
      continue;
    }
    std::vector<package> steps;
    std::set<std::string> seen;
    if (!plan(st, *c, &steps, &seen)) {
      rc = kExitFailure;
      continue;
    }
    if (int r = apply_steps(st, steps, false)) rc = r;
  }
  return rc;
}

std::vector<std::string> dependents(state &st, const std::string &name) {
  std::vector<std::string> out;
  for (auto &s : st.status)
    for (const auto &d : pkg::split_depends(s["Depends"]))
      if (d == name) out.push_back(s["Package"]);
  return out;
}

int remove(state &st, std::vector<std::string> args) {
  bool recursive = false;
  std::vector<std::string> names;
  for (const auto &a : args) {
    if (a == "--force-removal-of-dependent-packages" || a == "--force_removal_of_dependent_packages" ||
        a == "--recursive")
      recursive = true;
    else names.push_back(a);
  }
  if (names.empty()) {
    fprintf(stderr, "opkg: the ``remove'' command requires at least one argument\n");
    return kExitUsage;
  }
  int removed = 0;
  std::vector<std::string> queue = names;
  while (!queue.empty()) {
    std::string name = queue.back();
    queue.pop_back();
    if (!st.installed(name)) continue;
    auto deps = dependents(st, name);
    if (!deps.empty() && !recursive) {
      printf("Package %s is depended upon by packages:\n", name.c_str());
      for (const auto &d : deps) printf("\t%s\n", d.c_str());
      printf("These might cease to work if package %s is removed.\n\n", name.c_str());
      return finish(st, kExitFailure);
    }
    if (!deps.empty()) {
      queue.push_back(name);
      for (const auto &d : deps) queue.push_back(d);
      continue;
    }
    printf("Removing package %s from root...\n", name.c_str());
    forget_files(name);
    std::erase_if(st.status, [&](auto &s) { return s["Package"] == name; });
    ++removed;
  }
  if (removed == 0) printf("No packages removed.\n");
  return save_status(st) ? 0 : kExitFailure;
}

int upgrade(state &st, const std::vector<std::string> &names) {
  std::vector<std::string> targets = names;
  if (targets.empty())
    for (auto &s : st.status) targets.push_back(s["Package"]);
  int rc = 0;
  for (const auto &name : targets) {
    auto *old = st.installed(name);
    if (!old) {
      printf("Package %s not installed in root.\n", name.c_str());
      continue;
    }
    const package *c = st.candidate(name);
    if (!c || pkg::version_compare((*old)["Version"], c->version) >= 0) continue;
    std::vector<package> steps;
    std::set<std::string> seen;
    if (!plan(st, *c, &steps, &seen)) {
      rc = kExitFailure;
      continue;
    }
    if (int r = apply_steps(st, steps, false)) rc = r;
  }
  return rc;
}

int update(state &st) {
  int failures = 0;
  for (const auto &f : st.feeds) {
    std::string url = f.url + "/Packages";
    printf("Downloading %s\n", url.c_str());
    std::string body, why;
    if (!pkg::http_get(url, &body, &why) ||
        !pkg::write_file(pkg::root_path(std::string(kListsDir) + "/" + f.name), body)) {
      printf("*** Failed to download the package list from %s\n\n", url.c_str());
      ++failures;
      continue;
    }
    printf("Updated list of available packages in %s/%s\n", kListsDir, f.name.c_str());
  }
  return failures;
}

int list_installed(state &st) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto &s : st.status) rows.emplace_back(s["Package"], s["Version"]);
  std::sort(rows.begin(), rows.end());
  for (const auto &[n, v] : rows) printf("%s - %s\n", n.c_str(), v.c_str());
  return 0;
}

int list_upgradable(state &st) {
  for (auto &s : st.status) {
    const package *c = st.candidate(s["Package"]);
    if (c && pkg::version_compare(s["Version"], c->version) < 0)
      printf("%s - %s - %s\n", s["Package"].c_str(), s["Version"].c_str(), c->version.c_str());
  }
  return 0;
}

int list(state &st, const std::vector<std::string> &names) {
  std::set<std::string> printed;
  for (const auto &p : st.available) {
    if (!names.empty() && p.name != names[0]) continue;
    const package *c = st.candidate(p.name);
    if (!c || !printed.insert(p.name).second) continue;
    printf("%s - %s\n", c->name.c_str(), c->version.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  pkg::record_call("opkg", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    printf("opkg version 2024.10.16~38eccbb1-r1 (2024-10-16)\n");
    return 0;
  }
  if (args.empty()) {
    fprintf(stderr, "opkg must have one sub-command argument\n");
    return kExitUsage;
  }
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto &a : rest) {
    if (a.rfind("-", 0) == 0 && a != "--force-removal-of-dependent-packages" &&
        a != "--force_removal_of_dependent_packages" && a != "--recursive") {
      fprintf(stderr, "opkg (test stand-in): option %s is not implemented\n", a.c_str());
      return kExitUsage;
    }
  }
  state st;
  if (!load_conf(st)) return finish(st, kExitFailure);
  if (!pkg::try_lockf(pkg::root_path("/var/lock/opkg.lock"))) {
    st.errors.push_back("opkg_conf_load: Could not lock /var/lock/opkg.lock: Resource temporarily unavailable.");
    return finish(st, kExitFailure);
  }
  int rc;
  if (cmd == "update") rc = update(st);
  else if (cmd == "install") rc = install(st, rest);
  else if (cmd == "remove") rc = remove(st, rest);
  else if (cmd == "upgrade") rc = upgrade(st, rest);
  else if (cmd == "list") rc = list(st, rest);
  else if (cmd == "list-installed") rc = list_installed(st);
  else if (cmd == "list-upgradable") rc = list_upgradable(st);
  else if (cmd == "info" || cmd == "status" || cmd == "download" || cmd == "files" || cmd == "search" ||
           cmd == "configure" || cmd == "flag" || cmd == "depends" || cmd == "whatdepends" ||
           cmd == "compare-versions" || cmd == "print-architecture" || cmd == "find") {
    fprintf(stderr, "opkg (test stand-in): sub-command %s is not implemented\n", cmd.c_str());
    return kExitUsage;
  } else {
    fprintf(stderr, "opkg: unknown sub-command %s\n", cmd.c_str());
    return kExitUsage;
  }
  return finish(st, rc);
}
