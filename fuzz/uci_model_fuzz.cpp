// Random runs of staged changes against the UCI store and against a plain
// model of the same package that finds everything by walking it in order.
// The input picks a package (read by the store's parser, built by the model
// from the same lines), then records: sets, renames, deletes, reorders,
// list adds and deletes, adds, over a dozen names of each kind so that
// names meet, repeat and outgrow the few entries a look-through serves.
// Section names include explicit names of the generated shape ("cfg" +
// count + hash of the type), which anonymous sections of the same package
// are also given; renames land on held names, of the same type and of
// another, and many records apply nothing. The records are replayed in
// runs of one or more; after each run, every lookup of every name, and the
// whole package in order, must be what the model holds.
//
// The records also go to the package's delta file, and now and then the
// input commits them, as the platform's tool would, and loads the package
// again: the load must hold what the model holds, the commit must leave
// the delta file empty, keep the file as it was when the package is as the
// file holds it, refuse a file no reader takes back, and otherwise write
// one that a load (served from what the commit remembered) and a fresh
// parse of its bytes both read as the model's plain write and read give.
//
// Work bounds, for what the store did (the model's and the comparisons'
// own lookups are left out), in units of platform/work_count.h:
// - uci_parse: 6 per byte handed to the parser (as for the parser's own
//   target): the package text, and per commit the file and the delta file
//   read by the load and by the commit, the body the commit writes read
//   back, the load after it, and the fresh parse of the written file;
// - uci_delta and text_lookup: a replay costs a few steps and a few
//   lookups per record, and the pass that puts the package in order at
//   the end of a run, with its index built again, a few per section (at
//   most 40 of them) for a run of four bytes or more; a commit replays the
//   delta file and its load replays it again. Bound by 32 each per byte of
//   input and of the files read (the inputs an hour's run grew stay within
//   2.3 for the parse, 1.3 and 0.9 for these).
// With packages of at most 40 sections and a commit every few runs, these
// catch work that grows out of all measure, not a pass per record over the
// sections or over a run's records: uci_delta_fuzz, whose packages and
// deltas have no such caps, is the target that holds replays to that.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_root.h"
#include "fuzz/work_bound.h"
#include "platform/uci_context.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"

namespace {

constexpr int kNames = 12;
// The section names: s0 .. s11, then generated-shape names of the first
// counts for both types.
constexpr int kSectionNames = kNames + 8;

// ---- the plain model ---------------------------------------------------------

struct plain_option {
  std::string name;
  bool list = false;
  std::string value;
  std::vector<std::string> items;
};

struct plain_section {
  std::string name, type;
  bool anonymous = false;
  std::vector<plain_option> options;
};

struct plain_package {
  std::vector<plain_section> sections;
  unsigned counter = 0;

  plain_section *section(const std::string &name) {
    for (auto &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
};

plain_option *option_of(plain_section &s, const std::string &name) {
  for (auto &o : s.options)
    if (o.name == name) return &o;
  return nullptr;
}

void erase_option(plain_section &s, const plain_option *o) { s.options.erase(s.options.begin() + (o - s.options.data())); }

void set_option(plain_section &s, const std::string &name, const std::string &value) {
  plain_option *o = option_of(s, name);
  if (!o) {
    s.options.push_back({name, false, value, {}});
    return;
  }
  o->list = false;
  o->value = value;
  o->items.clear();
}

void add_list(plain_section &s, const std::string &name, const std::string &value) {
  plain_option *o = option_of(s, name);
  if (!o) {
    s.options.push_back({name, true, "", {value}});
    return;
  }
  if (!o->list) {
    o->items = {o->value};
    o->value.clear();
    o->list = true;
  }
  o->items.push_back(value);
}

// An anonymous section is named from the count alone, whoever holds the name.
void add_section(plain_package &p, const std::string &type, std::string name, bool anonymous) {
  ++p.counter;
  if (name.empty()) name = uci_anonymous_name(p.counter, type);
  p.sections.push_back({name, type, anonymous, {}});
}

// What the store's replay of one record does, said as plainly as it can be.
bool plain_apply(plain_package &p, const uci_delta &d) {
  plain_section *s = p.section(d.section);
  const bool has_option = !d.option.empty();
  switch (d.cmd) {
    case uci_delta_cmd::set:
      if (has_option) {
        if (!s) return false;
        if (d.value.empty()) {
          if (plain_option *o = option_of(*s, d.option)) erase_option(*s, o);
        } else {
          set_option(*s, d.option, d.value);
        }
        return true;
      }
      if (d.value.empty()) {
        if (s) p.sections.erase(p.sections.begin() + (s - p.sections.data()));
        return s != nullptr;
      }
      if (!uci_valid_type(d.value)) return false;
      if (s)
        s->type = d.value;
      else
        add_section(p, d.value, d.section, false);
      return true;
    case uci_delta_cmd::add:
      if (!uci_valid_type(d.value)) return false;
      add_section(p, d.value, d.section, true);
      return true;
    case uci_delta_cmd::remove: {
      if (!s) return false;
      if (!has_option) {
        p.sections.erase(p.sections.begin() + (s - p.sections.data()));
        return true;
      }
      plain_option *o = option_of(*s, d.option);
      if (!o) return false;
      if (d.has_value && !d.value.empty() && o->list) {
        int index = 0;
        if (!uci_scan_int(d.value, index)) return false;
        if (index >= 0 && static_cast<size_t>(index) < o->items.size()) o->items.erase(o->items.begin() + index);
        return true;
      }
      erase_option(*s, o);
      return true;
    }
    case uci_delta_cmd::list_add:
      if (!s) return false;
      add_list(*s, d.option, d.value);
      return true;
    case uci_delta_cmd::list_del:
      if (!s) return false;
      if (plain_option *o = option_of(*s, d.option); o && o->list)
        for (size_t i = o->items.size(); i-- > 0;)
          if (o->items[i] == d.value) o->items.erase(o->items.begin() + static_cast<long>(i));
      return true;
    case uci_delta_cmd::rename:
      if (!s || !uci_valid_name(d.value)) return false;
      if (has_option) {
        plain_option *o = option_of(*s, d.option);
        if (!o) return false;
        o->name = d.value;
        return true;
      }
      // Onto a held name too, whatever the holder's type.
      s->name = d.value;
      s->anonymous = false;
      return true;
    case uci_delta_cmd::reorder: {
      if (!s) return false;
      plain_section moved = std::move(*s);
      p.sections.erase(p.sections.begin() + (s - p.sections.data()));
      const size_t to = std::min(uci_parse_position(d.value), p.sections.size());
      p.sections.insert(p.sections.begin() + static_cast<long>(to), std::move(moved));
      return true;
    }
  }
  return false;
}

// The package as a commit writes it and a load reads it back. Written
// named: the named sections, and each anonymous one whose name the reader
// would generate for it is carried by a named section further on (its own
// name written instead). Read: an anonymous section takes the name of its
// count; a named one joins the first section read before it of that name,
// its options set again in turn (an empty list writes nothing); one of
// another type makes the file unreadable: false.
bool plain_commit(const plain_package &p, plain_package &read) {
  const size_t count = p.sections.size();
  std::vector<bool> named(count);
  for (size_t i = 0; i < count; ++i) named[i] = !p.sections[i].anonymous;
  for (bool more = true; more;) {
    more = false;
    for (size_t j = 0; j < count; ++j)
      for (size_t at = 0; named[j] && at < j; ++at)
        if (!named[at] && uci_anonymous_name(static_cast<unsigned>(at + 1), p.sections[at].type) == p.sections[j].name)
          named[at] = more = true;
  }
  read = plain_package{};
  for (size_t i = 0; i < count; ++i) {
    const plain_section &written = p.sections[i];
    plain_section *into = named[i] ? read.section(written.name) : nullptr;
    if (into && into->type != written.type) return false;
    if (!into) {
      add_section(read, written.type, named[i] ? written.name : "", !named[i]);
      into = &read.sections.back();
    }
    for (const plain_option &o : written.options) {
      if (!o.list) set_option(*into, o.name, o.value);
      for (const std::string &item : o.items) add_list(*into, o.name, item);
    }
  }
  return true;
}

// Same sections, types, names of the named ones, anonymity and options.
bool same_content(const plain_package &a, const plain_package &b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const plain_section &x = a.sections[i], &y = b.sections[i];
    if (x.type != y.type || x.anonymous != y.anonymous || (!x.anonymous && x.name != y.name)) return false;
    if (x.options.size() != y.options.size()) return false;
    for (size_t j = 0; j < x.options.size(); ++j) {
      const plain_option &o = x.options[j], &q = y.options[j];
      if (o.name != q.name || o.list != q.list || o.value != q.value || o.items != q.items) return false;
    }
  }
  return true;
}

// ---- the input ----------------------------------------------------------------

struct input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  unsigned byte() { return at < size ? data[at++] : 0; }
};

std::string type_of(unsigned n) { return n % 2 ? "t" : "u"; }

// The names records use: sections from kSectionNames, options o0 .. o11.
struct names {
  std::string section[kSectionNames], option[kNames];
  names() {
    for (int n = 0; n < kNames; ++n) {
      section[n] = "s" + std::to_string(n);
      option[n] = "o" + std::to_string(n);
    }
    const unsigned counts[] = {1, 2, 3, 5};
    for (int n = 0; n < 8; ++n) section[kNames + n] = uci_anonymous_name(counts[n / 2], type_of(n));
  }
};
const names &all_names() {
  static const names all;
  return all;
}
const std::string &section_name(unsigned n) { return all_names().section[n % kSectionNames]; }
const std::string &option_name(unsigned n) { return all_names().option[n % kNames]; }
std::string value_of(unsigned n) { return n % 5 == 0 ? "" : "v" + std::to_string(n % 4); }

// The package: sections named from the section names (a name met again
// opens the section of that name) or anonymous, options and list items from
// a dozen. False when the text would not parse (a name met again with
// another type).
bool package_text(input &in, plain_package &p, std::string &text) {
  plain_section *current = nullptr;
  for (unsigned lines = in.byte() % 64; lines > 0 && !in.done(); --lines) {
    const unsigned kind = in.byte(), n = in.byte(), v = in.byte();
    if (kind % 4 == 0 || !current) {
      const std::string type = type_of(kind / 4), name = kind % 8 == 4 ? "" : section_name(n);
      text += "config " + type + (name.empty() ? "" : " '" + name + "'") + "\n";
      current = name.empty() ? nullptr : p.section(name);
      if (current && current->type != type) return false;
      if (!current) {
        add_section(p, type, name, name.empty());
        current = &p.sections.back();
      }
      continue;
    }
    const std::string option = option_name(n), value = value_of(v);
    if (kind % 4 == 1) {
      text += "\tlist " + option + " '" + value + "'\n";
      add_list(*current, option, value);
    } else {
      text += "\toption " + option + " '" + value + "'\n";
      if (!value.empty()) set_option(*current, option, value);
    }
  }
  return true;
}

// Enough sections for names to meet and for the index to serve them.
constexpr size_t kMostSections = 40;

uci_delta next_record(input &in, unsigned &added, size_t sections) {
  const unsigned kind = in.byte(), a = in.byte(), b = in.byte();
  uci_delta d;
  d.section = section_name(a);
  d.has_value = true;
  const bool on_option = b % 2;
  switch (kind % 9) {
    case 0:
      d.value = kind % 7 == 0 ? "" : type_of(b);
      break;
    case 1:
      d.option = option_name(b / 2);
      d.value = value_of(kind / 9);
      break;
    case 2:
      d.cmd = uci_delta_cmd::rename;
      if (on_option) d.option = option_name(b / 2);
      d.value = on_option ? option_name(kind / 9) : section_name(kind / 9);
      break;
    case 3:
      d.cmd = uci_delta_cmd::remove;
      d.has_value = false;
      if (on_option) d.option = option_name(b / 2);
      break;
    case 4:
      d.cmd = uci_delta_cmd::remove;
      d.option = option_name(b / 2);
      d.value = std::to_string(kind / 9 % 6);
      break;
    case 5:
      d.cmd = uci_delta_cmd::reorder;
      d.value = std::to_string(kind / 9 % 20);
      break;
    case 6:
      d.cmd = uci_delta_cmd::list_add;
      d.option = option_name(b / 2);
      d.value = value_of(kind / 9);
      break;
    case 7:
      d.cmd = uci_delta_cmd::list_del;
      d.option = option_name(b / 2);
      d.value = value_of(kind / 9);
      break;
    default:
      if (sections >= kMostSections) {
        d.cmd = uci_delta_cmd::remove;
        d.has_value = false;
        break;
      }
      // An add under a name no section has: whichever name a replay would
      // move it to is its own affair.
      d.cmd = uci_delta_cmd::add;
      d.section = "added" + std::to_string(added++);
      d.value = type_of(b);
  }
  return d;
}

// ---- the comparison ------------------------------------------------------------

bool same_option(const uci_option &o, const plain_option &m) {
  if (o.name != m.name || (o.type == uci_option_type::list) != m.list) return false;
  return m.list ? o.items == m.items : o.value == m.value;
}

// The package in order, and the first section of every name.
void compare_sections(uci_package &pkg, plain_package &model) {
  if (pkg.sections.size() != model.sections.size()) abort();
  for (size_t i = 0; i < model.sections.size(); ++i) {
    const uci_section &s = *pkg.sections[i];
    const plain_section &m = model.sections[i];
    if (s.name != m.name || s.type != m.type || s.anonymous != m.anonymous) abort();
    if (s.options.size() != m.options.size()) abort();
    for (size_t j = 0; j < m.options.size(); ++j)
      if (!same_option(s.options[j], m.options[j])) abort();
  }
  for (unsigned n = 0; n < kSectionNames; ++n) {
    const std::string &name = section_name(n);
    plain_section *m = model.section(name);
    uci_section *s = pkg.find_section(name);
    if (!m != !s) abort();
    if (m && s != pkg.sections[static_cast<size_t>(m - model.sections.data())].get()) abort();
  }
}

// The first option of every name in the section at `at`.
void compare_options(uci_package &pkg, plain_package &model, size_t at) {
  uci_section &s = *pkg.sections[at];
  const uci_section &view = s;
  for (unsigned n = 0; n < kNames; ++n) {
    const std::string &name = option_name(n);
    plain_option *m = option_of(model.sections[at], name);
    const uci_option *o = s.find_option(name);
    if (o != view.find_option(name)) abort();
    if (!m != !o) abort();
    if (m && o != &s.options[static_cast<size_t>(m - model.sections[at].options.data())]) abort();
  }
}

// After a run: the sections, and the options of those it named; at the
// end, the options of every section.
void compare(uci_package &pkg, plain_package &model, const std::vector<uci_delta> *run) {
  compare_sections(pkg, model);
  for (size_t at = 0; at < model.sections.size(); ++at) {
    bool named = !run;
    for (size_t i = 0; run && !named && i < run->size(); ++i) {
      const uci_delta &d = (*run)[i];
      named = d.section == model.sections[at].name || (d.cmd == uci_delta_cmd::rename && d.value == model.sections[at].name);
    }
    if (named) compare_options(pkg, model, at);
  }
}

// ---- the files -------------------------------------------------------------------

// The store's work, summed over the calls that are its own.
struct store_work {
  uint64_t parse = 0, delta = 0, lookup = 0;
  size_t parsed = 0;  // bytes handed to the parser
  size_t read = 0;    // bytes of input and of the files read again

  template <typename Call>
  auto run(Call call) {
    const work_meter p(work_reader::uci_parse), d(work_reader::uci_delta), l(work_reader::text_lookup);
    struct add_up {
      store_work &w;
      const work_meter &p, &d, &l;
      ~add_up() {
        w.parse += p.units();
        w.delta += d.units();
        w.lookup += l.units();
      }
    } up{*this, p, d, l};
    return call();
  }
};

// The package file and its delta file in the run's own folder.
struct package_files {
  std::string confdir, savedir;
  package_files() {
    const std::string root = fuzz_scratch_root("uci-model");
    confdir = root + "/config";
    savedir = root + "/delta";
    if (mkdir(confdir.c_str(), 0700) != 0 || mkdir(savedir.c_str(), 0700) != 0) abort();
  }
  std::string file() const { return confdir + "/p"; }
  std::string delta() const { return savedir + "/p"; }
  uci_context context() const {
    uci_context ctx;
    ctx.confdir = confdir;
    ctx.overridedir.clear();
    ctx.delta_paths = {savedir};
    return ctx;
  }
};

const package_files &files() {
  static const package_files at;
  return at;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

void put(const std::string &path, const std::string &text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream f(path, std::ios::binary | mode);
  f << text;
  if (!f) abort();
}

// The staged records committed and the package loaded again (see the top).
// `pkg` and `model` go on from what the file then holds; `on_file`, the
// model of the file, with them.
void commit_and_load(std::unique_ptr<uci_package> &pkg, plain_package &model, plain_package &on_file,
                     store_work &work) {
  const std::string before = slurp(files().file()), staged = slurp(files().delta());
  uci_context ctx = files().context();
  uci_package *loaded = nullptr;
  if (work.run([&] { return uci_load(ctx, "p", &loaded); }) != UCI_OK) abort();
  compare(*loaded, model, nullptr);
  const uci_status st = work.run([&] { return uci_commit(ctx, &loaded, false); });
  const std::string after = slurp(files().file());
  work.parsed += 2 * (before.size() + staged.size()) + 3 * after.size();
  work.read += before.size() + 2 * staged.size() + after.size();
  plain_package read;
  if (!plain_commit(model, read)) {
    // Refused; the changes are thrown away, as a revert would.
    if (st != UCI_ERR_PARSE || after != before || slurp(files().delta()) != staged) abort();
    put(files().delta(), "");
    model = on_file;
  } else {
    if (st != UCI_OK || !slurp(files().delta()).empty()) abort();
    if (same_content(model, on_file) && after != before) abort();
    uci_context again = files().context();
    uci_package *back = nullptr;
    if (work.run([&] { return uci_load(again, "p", &back); }) != UCI_OK) abort();
    compare(*back, read, nullptr);
    model = on_file = read;
  }
  pkg = std::make_unique<uci_package>();
  pkg->name = "p";
  if (work.run([&] { return uci_parse_package_text(after, *pkg, true, nullptr); }) != UCI_OK) abort();
  compare(*pkg, model, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in{data, size};
  plain_package model;
  std::string text;
  if (!package_text(in, model, text)) return 0;
  put(files().file(), text);
  put(files().delta(), "");
  store_work work;
  work.parsed = text.size();
  work.read = size;
  auto pkg = std::make_unique<uci_package>();
  pkg->name = "p";
  if (work.run([&] { return uci_parse_package_text(text, *pkg, true, nullptr); }) != UCI_OK) abort();
  compare(*pkg, model, nullptr);
  plain_package on_file = model;
  unsigned added = 0;
  while (!in.done()) {
    const unsigned head = in.byte();
    if (head >= 240) {
      commit_and_load(pkg, model, on_file, work);
      continue;
    }
    // A run of records replayed at once: a batch of one or of several.
    std::vector<uci_delta> run;
    for (unsigned count = head % 16 + 1; count > 0 && !in.done(); --count)
      run.push_back(next_record(in, added, model.sections.size() + run.size()));
    size_t applied = 0;
    for (const uci_delta &d : run) applied += plain_apply(model, d);
    if (work.run([&] { return uci_delta_replay(*pkg, run); }) != applied) abort();
    compare(*pkg, model, &run);
    std::string records;
    for (const uci_delta &d : run) uci_delta_format(records, "p", d);
    put(files().delta(), records, std::ios::app);
  }
  compare(*pkg, model, nullptr);
  commit_and_load(pkg, model, on_file, work);
  work_bound_check(work.parse, "uci parse", work.parsed, 6, 64);
  work_bound_check(work.delta, "uci delta", work.read, 32, 1024);
  work_bound_check(work.lookup, "text lookup", work.read, 32, 1024);
  return 0;
}
