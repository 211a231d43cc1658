// Random runs of staged changes against the UCI store and against a plain
// model of the same package that finds everything by walking it in order.
// The input picks a package (read by the store's parser, built by the model
// from the same lines), then records: sets, renames, deletes, reorders,
// list adds and deletes, adds, over a dozen names of each kind so that
// names meet, repeat and outgrow the few entries a look-through serves.
// The records are replayed in runs of one or more; after each run,
// every lookup of every name, and the whole package in order, must be what
// the model holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"

namespace {

constexpr int kNames = 12;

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

void add_section(plain_package &p, const std::string &type, std::string name, bool anonymous) {
  ++p.counter;
  if (name.empty()) {
    name = uci_anonymous_name(p.counter, type);
    while (p.section(name)) name = uci_anonymous_name(++p.counter, type);
  }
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

// ---- the input ----------------------------------------------------------------

struct input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  unsigned byte() { return at < size ? data[at++] : 0; }
};

// The names records use: s0 .. s11 for sections, o0 .. o11 for options.
struct names {
  std::string of[2][kNames];
  names() {
    for (int n = 0; n < kNames; ++n) {
      of[0][n] = "s" + std::to_string(n);
      of[1][n] = "o" + std::to_string(n);
    }
  }
};
const std::string &name_of(unsigned n, const char *prefix) {
  static const names all;
  return all.of[*prefix == 'o'][n % kNames];
}
std::string value_of(unsigned n) { return n % 5 == 0 ? "" : "v" + std::to_string(n % 4); }
std::string type_of(unsigned n) { return n % 2 ? "t" : "u"; }

// The package: sections named from a dozen names (a name met again opens
// the same section) or anonymous, options and list items from a dozen.
// False when the text would not parse (a name met again with another type).
bool package_text(input &in, plain_package &p, std::string &text) {
  plain_section *current = nullptr;
  for (unsigned lines = in.byte() % 64; lines > 0 && !in.done(); --lines) {
    const unsigned kind = in.byte(), n = in.byte(), v = in.byte();
    if (kind % 4 == 0 || !current) {
      const std::string type = type_of(kind / 4), name = kind % 8 == 4 ? "" : name_of(n, "s");
      text += "config " + type + (name.empty() ? "" : " '" + name + "'") + "\n";
      current = name.empty() ? nullptr : p.section(name);
      if (current && current->type != type) return false;
      if (!current) {
        add_section(p, type, name, name.empty());
        current = &p.sections.back();
      }
      continue;
    }
    const std::string option = name_of(n, "o"), value = value_of(v);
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
  d.section = name_of(a, "s");
  d.has_value = true;
  const bool on_option = b % 2;
  switch (kind % 9) {
    case 0:
      d.value = kind % 7 == 0 ? "" : type_of(b);
      break;
    case 1:
      d.option = name_of(b / 2, "o");
      d.value = value_of(kind / 9);
      break;
    case 2:
      d.cmd = uci_delta_cmd::rename;
      if (on_option) d.option = name_of(b / 2, "o");
      d.value = name_of(kind / 9, on_option ? "o" : "s");
      break;
    case 3:
      d.cmd = uci_delta_cmd::remove;
      d.has_value = false;
      if (on_option) d.option = name_of(b / 2, "o");
      break;
    case 4:
      d.cmd = uci_delta_cmd::remove;
      d.option = name_of(b / 2, "o");
      d.value = std::to_string(kind / 9 % 6);
      break;
    case 5:
      d.cmd = uci_delta_cmd::reorder;
      d.value = std::to_string(kind / 9 % 20);
      break;
    case 6:
      d.cmd = uci_delta_cmd::list_add;
      d.option = name_of(b / 2, "o");
      d.value = value_of(kind / 9);
      break;
    case 7:
      d.cmd = uci_delta_cmd::list_del;
      d.option = name_of(b / 2, "o");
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
  for (unsigned n = 0; n < kNames; ++n) {
    const std::string &name = name_of(n, "s");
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
    const std::string &name = name_of(n, "o");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in{data, size};
  plain_package model;
  std::string text;
  if (!package_text(in, model, text)) return 0;
  uci_package pkg;
  pkg.name = "p";
  if (uci_parse_package_text(text, pkg, true, nullptr) != UCI_OK) abort();
  compare(pkg, model, nullptr);
  unsigned added = 0;
  while (!in.done()) {
    // A run of records replayed at once: a batch of one or of several.
    std::vector<uci_delta> run;
    for (unsigned count = in.byte() % 16 + 1; count > 0 && !in.done(); --count)
      run.push_back(next_record(in, added, model.sections.size() + run.size()));
    size_t applied = 0;
    for (const uci_delta &d : run) applied += plain_apply(model, d);
    if (uci_delta_replay(pkg, run) != applied) abort();
    compare(pkg, model, &run);
  }
  compare(pkg, model, nullptr);
  return 0;
}
