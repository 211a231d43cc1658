// Stand-in for apk (apk-tools 3) over a package database below KX_PKG_ROOT:
// update (repositories of /etc/apk/repositories.d/*.list, each serving the
// stand-in's plain-text index "APKINDEX" of P:/V:/A:/D: blocks over HTTP),
// add [--upgrade] (names, or local files with --allow-untrusted), del,
// upgrade, query (--installed, --upgradable, --available, --from
// repositories, --all-matches, --match name, --fields, --format json) and
// --version. Writers take the database lock with flock (/lib/apk/db/lock
// when that file exists, else /run/apk/db.lock) and fail at once when it is
// held unless --wait gives them time; the architecture is /etc/apk/arch; the
// "no space left" mode refuses before anything changes. An add puts the
// archive's payload in place and records it in the installed database as
// F:<dir> and R:<name> lines; a del takes those files away, an upgrade the
// ones the new version no longer carries. Anything else it says it does not
// implement.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg_core.h"

namespace {

using pkg::package;

constexpr int kExitBadOption = 1;
constexpr int kExitDatabase = 99;
const char kInstalledPath[] = "/lib/apk/db/installed";
const char kCacheDir[] = "/var/cache/apk-index";

struct options {
  int wait_seconds = 0;
  bool allow_untrusted = false;
  bool upgrade = false;
  // query
  bool installed = false, upgradable = false, available = false;
  std::string fields = "name,version";
  std::string format;
  std::vector<std::string> words;
};

struct state {
  std::string arch;
  std::vector<std::string> repos;
  std::vector<package> db;
  std::vector<package> available;

  package *installed(const std::string &name) {
    for (auto &p : db)
      if (p.name == name) return &p;
    return nullptr;
  }
  const package *candidate(const std::string &name) const {
    const package *best = nullptr;
    for (const auto &p : available)
      if (p.name == name && (p.arch == arch || p.arch == "noarch") &&
          (!best || pkg::version_compare(best->version, p.version) < 0))
        best = &p;
    return best;
  }
};

std::string cache_name(const std::string &url) {
  std::string out;
  for (char c : url) out += isalnum((unsigned char)c) ? c : '_';
  return out;
}

std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sp = text.find(' ', pos);
    std::string w = text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    if (!w.empty()) out.push_back(w);
    pos = sp == std::string::npos ? text.size() : sp + 1;
  }
  return out;
}

// Blocks of "X:value" lines: an index's or the installed database's (whose
// F:<dir>/R:<name> lines name the files a package owns).
std::vector<package> parse_db(const std::string &text, const std::string &feed) {
  std::vector<package> out;
  package cur;
  std::string dir;
  auto flush = [&] {
    if (!cur.name.empty()) {
      cur.file = cur.name + "-" + cur.version + ".apk";
      cur.feed = feed;
      out.push_back(cur);
    }
    cur = package{};
    dir.clear();
  };
  for (size_t pos = 0; pos <= text.size();) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.size() < 2 || line[1] != ':') continue;
    const std::string value = line.substr(2);
    switch (line[0]) {
      case 'P': cur.name = value; break;
      case 'V': cur.version = value; break;
      case 'A': cur.arch = value; break;
      case 'D': cur.depends = split_words(value); break;
      case 'F': dir = value.empty() ? value : "/" + value; break;
      case 'R': cur.files.push_back({dir + "/" + value, 0644, ""}); break;
      default: break;
    }
  }
  flush();
  return out;
}

void load(state &st) {
  std::string text;
  if (pkg::read_file(pkg::root_path("/etc/apk/arch"), &text)) st.arch = text.substr(0, text.find('\n'));
  for (const auto &name : pkg::list_dir(pkg::root_path("/etc/apk/repositories.d"))) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".list") continue;
    std::string list;
    pkg::read_file(pkg::root_path("/etc/apk/repositories.d/" + name), &list);
    size_t pos = 0;
    while (pos < list.size()) {
      size_t lf = list.find('\n', pos);
      std::string line = list.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
      pos = lf == std::string::npos ? list.size() : lf + 1;
      if (!line.empty() && line[0] != '#') st.repos.push_back(line);
    }
  }
  if (pkg::read_file(pkg::root_path(kInstalledPath), &text)) st.db = parse_db(text, "");
  for (const auto &repo : st.repos) {
    std::string index;
    if (pkg::read_file(pkg::root_path(std::string(kCacheDir) + "/" + cache_name(repo)), &index))
      for (auto &p : parse_db(index, repo)) st.available.push_back(p);
  }
}

bool save_db(state &st) {
  std::string text;
  for (const auto &p : st.db) {
    text += "P:" + p.name + "\nV:" + p.version + "\nA:" + p.arch + "\n";
    if (!p.depends.empty()) {
      text += "D:";
      for (size_t i = 0; i < p.depends.size(); ++i) text += (i ? " " : "") + p.depends[i];
      text += "\n";
    }
    std::string dir = "-";
    for (const auto &f : p.files) {
      const size_t slash = f.path.rfind('/');
      if (f.path.compare(0, slash, dir) != 0 || dir.size() != slash) {
        dir = f.path.substr(0, slash);
        text += "F:" + (dir.empty() ? dir : dir.substr(1)) + "\n";
      }
      text += "R:" + f.path.substr(slash + 1) + "\n";
    }
    text += "\n";
  }
  return pkg::write_file(pkg::root_path(kInstalledPath), text);
}

// The writer's lock: at once, or polled for up to --wait seconds.
bool take_lock(const options &o) {
  std::string legacy = pkg::root_path("/lib/apk/db/lock");
  std::string text;
  std::string path = pkg::read_file(legacy, &text) ? legacy : pkg::root_path("/run/apk/db.lock");
  if (pkg::try_flock(path)) return true;
  if (o.wait_seconds > 0) {
    printf("Waiting for repository lock\n");
    fflush(stdout);
    pkg::record_note("apk: waiting for the lock");
    for (int i = 0; i < o.wait_seconds * 10; ++i) {
      poll(nullptr, 0, 100);
      if (pkg::try_flock(path)) return true;
    }
  }
  fprintf(stderr, "ERROR: Unable to lock database: Resource temporarily unavailable\n");
  fprintf(stderr, "ERROR: Failed to open apk database: Resource temporarily unavailable\n");
  return false;
}

void print_ok(state &st) { printf("OK: 1 MiB in %zu packages\n", st.db.size()); }

bool plan(state &st, const package &p, std::vector<package> *steps, std::set<std::string> *seen) {
  if (!seen->insert(p.name).second) return true;
  for (const auto &dep : p.depends) {
    if (st.installed(dep)) continue;
    const package *c = st.candidate(dep);
    if (!c) {
      fprintf(stderr, "ERROR: unable to select packages:\n  %s (no such package):\n    required by: %s-%s[%s]\n",
              dep.c_str(), p.name.c_str(), p.version.c_str(), dep.c_str());
      return false;
    }
    if (!plan(st, *c, steps, seen)) return false;
  }
  steps->push_back(p);
  return true;
}

// The payload in place; what an older version owned and this one does not
// carry goes.
bool unpack(const package &p, const package *old) {
  std::string why;
  if (!pkg::install_payload(p, &why)) {
    fprintf(stderr, "ERROR: %s-%s: %s\n", p.name.c_str(), p.version.c_str(), why.c_str());
    return false;
  }
  if (old) pkg::remove_payload(pkg::payload_paths(*old), pkg::payload_paths(p));
  return true;
}

int commit(state &st, std::vector<package> steps, const std::set<std::string> &local) {
  if (steps.empty()) {
    print_ok(st);
    return 0;
  }
  for (const package &p : steps) {
    if (!pkg::no_space_for(p.name)) continue;
    fprintf(stderr, "ERROR: %s-%s: No space left on device\n", p.name.c_str(), p.version.c_str());
    printf("1 error; 1 MiB in %zu packages\n", st.db.size());
    return 1;
  }
  for (auto &p : steps) {
    if (local.count(p.name)) continue;
    std::string body, why;
    package got;
    std::string url = p.feed + "/" + p.file;
    if (!pkg::http_get(url, &body, &why) || !pkg::read_archive(body, &got, &why) || got.name != p.name ||
        got.version != p.version) {
      fprintf(stderr, "ERROR: %s: %s\n", url.c_str(), why.empty() ? "bad package" : why.c_str());
      printf("1 error; 1 MiB in %zu packages\n", st.db.size());
      return 1;
    }
    p.files = std::move(got.files);
  }
  size_t n = steps.size(), i = 0;
  for (const auto &p : steps) {
    ++i;
    package *old = st.installed(p.name);
    if (old)
      printf("(%zu/%zu) Upgrading %s (%s -> %s)\n", i, n, p.name.c_str(), old->version.c_str(), p.version.c_str());
    else printf("(%zu/%zu) Installing %s (%s)\n", i, n, p.name.c_str(), p.version.c_str());
    if (!unpack(p, old)) {
      save_db(st);  // what was unpacked before stays installed
      printf("1 error; 1 MiB in %zu packages\n", st.db.size());
      return 1;
    }
    if (old) *old = p;
    else st.db.push_back(p);
  }
  if (!save_db(st)) return kExitDatabase;
  print_ok(st);
  return 0;
}

int add(state &st, const options &o) {
  std::vector<package> steps;
  std::set<std::string> seen, local;
  for (const auto &word : o.words) {
    if (word.find('/') != std::string::npos || word.ends_with(".apk")) {
      std::string text, why;
      package p;
      if (!pkg::read_file(word, &text) || !pkg::read_archive(text, &p, &why)) {
        fprintf(stderr, "ERROR: %s: v2 package format error\n", word.c_str());
        return 1;
      }
      if (!o.allow_untrusted) {
        fprintf(stderr, "ERROR: %s: UNTRUSTED signature\n", word.c_str());
        return 1;
      }
      if (p.arch != st.arch && p.arch != "noarch") {
        fprintf(stderr, "ERROR: unable to select packages:\n  %s-%s:\n    error: uninstallable\n    arch: %s\n",
                p.name.c_str(), p.version.c_str(), p.arch.c_str());
        return 1;
      }
      local.insert(p.name);
      if (!plan(st, p, &steps, &seen)) return 1;
      continue;
    }
    const package *c = st.candidate(word);
    if (!c) {
      fprintf(stderr, "ERROR: unable to select packages:\n  %s (no such package):\n    required by: world[%s]\n",
              word.c_str(), word.c_str());
      return 1;
    }
    package *old = st.installed(word);
    if (old && (!o.upgrade || pkg::version_compare(old->version, c->version) >= 0)) continue;
    if (!plan(st, *c, &steps, &seen)) return 1;
  }
  return commit(st, steps, local);
}

int del(state &st, const options &o) {
  for (const auto &word : o.words) {
    bool known = st.installed(word) || st.candidate(word);
    if (!known) {
      fprintf(stderr, "ERROR: No such package: %s\n", word.c_str());
      return 1;
    }
  }
  size_t n = 0, i = 0;
  for (const auto &word : o.words) n += st.installed(word) ? 1 : 0;
  for (const auto &word : o.words) {
    for (const auto &p : st.db)
      for (const auto &d : p.depends)
        if (d == word && std::find(o.words.begin(), o.words.end(), p.name) == o.words.end()) {
          fprintf(stderr, "World updated, but the following packages are not removed due to:\n  %s: %s\n",
                  word.c_str(), p.name.c_str());
          return 1;
        }
  }
  for (const auto &word : o.words) {
    package *p = st.installed(word);
    if (!p) continue;
    printf("(%zu/%zu) Purging %s (%s)\n", ++i, n, p->name.c_str(), p->version.c_str());
    pkg::remove_payload(pkg::payload_paths(*p));
    std::erase_if(st.db, [&](const package &x) { return x.name == word; });
  }
  if (!save_db(st)) return kExitDatabase;
  print_ok(st);
  return 0;
}

int upgrade_all(state &st) {
  std::vector<package> steps;
  std::set<std::string> seen;
  for (const auto &p : std::vector<package>(st.db)) {
    const package *c = st.candidate(p.name);
    if (c && pkg::version_compare(p.version, c->version) < 0 && !plan(st, *c, &steps, &seen)) return 1;
  }
  return commit(st, steps, {});
}

int update(state &st) {
  int unavailable = 0;
  for (const auto &repo : st.repos) {
    std::string body, why;
    if (!pkg::http_get(repo + "/APKINDEX", &body, &why) ||
        !pkg::write_file(pkg::root_path(std::string(kCacheDir) + "/" + cache_name(repo)), body)) {
      fprintf(stderr, "WARNING: fetching %s: %s\n", repo.c_str(), why.c_str());
      ++unavailable;
      continue;
    }
    printf(" [%s]\n", repo.c_str());
  }
  if (unavailable) printf("%d unavailable, 0 stale; %zu distinct packages available\n", unavailable, st.available.size());
  else printf("OK: %zu distinct packages available\n", st.available.size());
  return unavailable;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int query(state &st, const options &o) {
  if (o.format != "json") {
    fprintf(stderr, "apk (test stand-in): query without --format json is not implemented\n");
    return kExitBadOption;
  }
  std::vector<std::string> fields;
  for (size_t pos = 0; pos <= o.fields.size();) {
    size_t comma = o.fields.find(',', pos);
    fields.push_back(o.fields.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? o.fields.size() + 1 : comma + 1;
  }
  for (const auto &f : fields)
    if (f != "name" && f != "version" && f != "status") {
      fprintf(stderr, "apk (test stand-in): query field %s is not implemented\n", f.c_str());
      return kExitBadOption;
    }
  std::vector<std::pair<package, std::string>> rows;  // package, status
  auto wanted = [&](const std::string &name) {
    for (const auto &w : o.words)
      if (w == "*" || w == name) return true;
    return false;
  };
  if (o.available) {
    std::set<std::string> seen;
    for (const auto &p : st.available)
      if (wanted(p.name) && seen.insert(p.name).second && st.candidate(p.name))
        rows.emplace_back(*st.candidate(p.name), st.installed(p.name) ? "installed" : "available");
  } else {
    for (const auto &p : st.db) {
      if (!wanted(p.name)) continue;
      const package *c = st.candidate(p.name);
      bool newer = c && pkg::version_compare(p.version, c->version) < 0;
      if (o.upgradable && !newer) continue;
      rows.emplace_back(o.upgradable ? *c : p, "installed");
    }
    if (!o.installed && !o.upgradable)
      for (const auto &p : st.available)
        if (wanted(p.name) && !st.installed(p.name) && st.candidate(p.name) == &p) rows.emplace_back(p, "available");
  }
  bool pattern = false;
  for (const auto &w : o.words) pattern = pattern || w == "*";
  if (rows.empty() && !pattern) return 1;
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    out += i ? ",{" : "{";
    for (size_t f = 0; f < fields.size(); ++f) {
      const std::string &v = fields[f] == "name" ? rows[i].first.name
                             : fields[f] == "version" ? rows[i].first.version : rows[i].second;
      out += (f ? "," : "") + json_string(fields[f]) + ":" + json_string(v);
    }
    out += "}";
  }
  printf("%s]\n", out.c_str());
  return 0;
}

bool parse(int argc, char **argv, std::string *applet, options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--wait") {
      if (!value(&v)) return false;
      o->wait_seconds = atoi(v.c_str());
    } else if (a == "--allow-untrusted") o->allow_untrusted = true;
    else if (a == "--upgrade" || a == "-u") o->upgrade = true;
    else if (a == "--installed") o->installed = true;
    else if (a == "--upgradable") o->upgradable = true;
    else if (a == "--available") o->available = true;
    else if (a == "--all-matches") continue;
    else if (a == "--from") {
      if (!value(&v) || v != "repositories") return false;
    } else if (a == "--match") {
      if (!value(&v) || v != "name") return false;
    } else if (a == "--fields") {
      if (!value(&o->fields)) return false;
    } else if (a == "--format") {
      if (!value(&o->format)) return false;
    } else if (a.rfind("-", 0) == 0 && a != "--version") {
      fprintf(stderr, "apk (test stand-in): option %s is not implemented\n", a.c_str());
      return false;
    } else if (applet->empty()) *applet = a;
    else o->words.push_back(a);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  pkg::record_call("apk", argc, argv);
  std::string applet;
  options o;
  if (!parse(argc, argv, &applet, &o)) return kExitBadOption;
  if (applet == "--version") {
    printf("apk-tools 3.0.0_rc4, compiled for x86_64.\n");
    return 0;
  }
  state st;
  load(st);
  bool writer = applet == "add" || applet == "del" || applet == "upgrade" || applet == "update";
  if (writer && !take_lock(o)) return kExitDatabase;
  if (applet == "update") return update(st);
  if (applet == "add") return add(st, o);
  if (applet == "del") return del(st, o);
  if (applet == "upgrade") return upgrade_all(st);
  if (applet == "query") return query(st, o);
  if (applet.empty()) {
    fprintf(stderr, "apk: no applet given\n");
    return kExitBadOption;
  }
  fprintf(stderr, "apk (test stand-in): applet %s is not implemented\n", applet.c_str());
  return kExitBadOption;
}
