// Stand-in for the platform's `uci` command, built on our UCI store: get,
// set, show, add, add_list, del_list, delete, rename, reorder, commit,
// revert, export, changes; options -c -C -t -P -p -q -S -s -X -n -d. Output,
// error texts and exit codes follow the platform's tool; changes are staged
// in the save dir's delta files and written to the config file by commit.
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uci_context.h"
#include "platform/uci_delta.h"
#include "platform/uci_show.h"

namespace {

struct cli {
  const char *argv0 = "uci";
  uci_context ctx;
  bool quiet = false;
  bool real_names = false;  // -X
  bool export_names = false; // -n
  bool commit_disabled = false; // -P
  std::string delimiter = " ";

  int error(const std::string &text, int code = 1) {
    if (!quiet) fprintf(stderr, "%s: %s\n", argv0, text.c_str());
    return code;
  }
  int error_ctx(int code = 1) { return error(uci_error_text(ctx), code); }

  void print_warnings() {
    if (!quiet)
      for (const auto &w : ctx.warnings) fprintf(stderr, "%s\n", w.message().c_str());
    ctx.warnings.clear();
  }

  static void out(const std::string &text) { fwrite(text.data(), 1, text.size(), stdout); }

  // Lookup of an address with @type[N] references; prints the error itself.
  int lookup(uci_ptr &ptr, const char *address) {
    uci_status st = uci_lookup(ctx, ptr, address, true);
    print_warnings();
    if (st != UCI_OK) return error_ctx();
    return 0;
  }

  int packages(std::vector<std::string> &names, const char *arg) {
    names.clear();
    if (arg) {
      names.emplace_back(arg);
      return 0;
    }
    uci_list_configs(ctx, names);
    return 0;
  }

  int show(const char *arg) {
    if (!arg) {
      std::vector<std::string> names;
      packages(names, nullptr);
      for (const auto &name : names) {
        uci_package *p = nullptr;
        uci_status st = uci_load(ctx, name, &p);
        print_warnings();
        if (st != UCI_OK) return error_ctx();
        std::string text;
        uci_show_package(text, *p, delimiter, real_names);
        out(text);
      }
      return 0;
    }
    uci_ptr ptr;
    if (int rc = lookup(ptr, arg)) return rc;
    if (!ptr.complete) return error(uci_status_text(UCI_ERR_NOTFOUND));
    std::string text;
    if (ptr.last == uci_ptr::level::package)
      uci_show_package(text, *ptr.p, delimiter, real_names);
    else if (ptr.last == uci_ptr::level::section)
      uci_show_section(text, *ptr.p, *ptr.s, delimiter);
    else
      uci_show_option(text, *ptr.p, *ptr.s, *ptr.o, delimiter);
    out(text);
    return 0;
  }

  int get(const char *arg) {
    uci_ptr ptr;
    if (int rc = lookup(ptr, arg)) return rc;
    if (!ptr.complete) return error(uci_status_text(UCI_ERR_NOTFOUND));
    if (ptr.last == uci_ptr::level::section)
      out(ptr.s->type + "\n");
    else if (ptr.last == uci_ptr::level::option)
      out(uci_get_text(*ptr.o, delimiter) + "\n");
    return 0;
  }

  // The platform's tool takes some changes it cannot make and records them
  // as they are: a type or a name it refuses when the record is replayed, a
  // section reference that did not resolve. Replaying drops such a record,
  // so its change never appears. The store itself never holds them; they
  // go to the delta file only.
  int record_only(uci_package *p, uci_delta_cmd cmd, std::string section, std::string option,
                  std::string value) {
    uci_delta d;
    d.cmd = cmd;
    d.section = std::move(section);
    d.option = std::move(option);
    d.has_value = true;
    d.value = std::move(value);
    p->delta.push_back(std::move(d));
    return uci_save(ctx, p) == UCI_OK ? 0 : error_ctx();
  }

  // set, add_list, del_list, delete, rename, reorder
  int modify(const std::string &cmd, const char *arg) {
    uci_ptr ptr;
    if (int rc = lookup(ptr, arg)) return rc;
    uci_status st;
    if (cmd == "delete") {
      // A value is a list index read as the C library reads it; one that
      // holds no number deletes nothing, without a message.
      int index = 0;
      if (ptr.has_value && !ptr.value.empty() && !uci_scan_int(ptr.value, index)) return 1;
      if (!ptr.has_section) return error(uci_status_text(UCI_ERR_INVAL));
      st = uci_delete(ctx, ptr);
    } else {
      if (!ptr.has_value) return error(uci_status_text(UCI_ERR_PARSE));
      if (cmd == "rename" && ptr.s && (!ptr.has_option || ptr.o) && !uci_valid_name(ptr.value))
        return record_only(ptr.p, uci_delta_cmd::rename, ptr.s->name, ptr.option, ptr.value);
      if (cmd == "set" && !ptr.has_option && !ptr.s && !uci_valid_name(ptr.section) &&
          uci_valid_type(ptr.value))
        return record_only(ptr.p, uci_delta_cmd::set, ptr.section, {}, ptr.value);
      if (cmd == "set") st = uci_set(ctx, ptr);
      else if (cmd == "add_list") st = uci_add_list(ctx, ptr);
      else if (cmd == "del_list") st = uci_del_list(ctx, ptr);
      else if (cmd == "rename") st = uci_rename(ctx, ptr);
      else st = uci_reorder_section(ctx, ptr);
    }
    if (st != UCI_OK) return error_ctx();
    if (ptr.p && uci_save(ctx, ptr.p) != UCI_OK) return error_ctx();
    return 0;
  }

  int add(const char *package, const char *type) {
    uci_package *p = nullptr;
    uci_status st = uci_load(ctx, package, &p);
    print_warnings();
    // The exit status is the store's result code (3 not found, 5 parse error).
    if (st != UCI_OK) return error_ctx(st);
    if (!uci_valid_type(type)) {
      // Any type is taken here (see record_only): the section vanishes on
      // the next load.
      std::string name = uci_anonymous_name(++p->section_counter, type);
      if (int rc = record_only(p, uci_delta_cmd::add, name, {}, type)) return rc;
      out(name + "\n");
      return 0;
    }
    uci_section *s = nullptr;
    if (uci_add_section(ctx, p, type, &s) != UCI_OK) return error_ctx();
    if (uci_save(ctx, p) != UCI_OK) return error_ctx();
    out(s->name + "\n");
    return 0;
  }

  int commit(const char *arg) {
    if (commit_disabled) return 0;
    std::vector<std::string> names;
    packages(names, arg);
    for (const auto &name : names) {
      uci_package *p = nullptr;
      uci_status st = uci_load(ctx, name, &p);
      print_warnings();
      if (st != UCI_OK || uci_commit(ctx, &p, false) != UCI_OK) return error_ctx();
    }
    return 0;
  }

  int revert(const char *arg) {
    uci_ptr ptr;
    if (int rc = lookup(ptr, arg)) return rc;
    if (uci_revert(ctx, ptr) != UCI_OK) return error_ctx();
    return 0;
  }

  // Loads each named package (every package without a name) and prints what
  // `render` makes of it.
  template <typename Render>
  int print_packages(const char *arg, Render render) {
    std::vector<std::string> names;
    packages(names, arg);
    for (const auto &name : names) {
      uci_package *p = nullptr;
      uci_status st = uci_load(ctx, name, &p);
      print_warnings();
      if (st != UCI_OK) return error_ctx();
      std::string text;
      if (!render(name, p, text)) return error_ctx();
      out(text);
    }
    return 0;
  }

  int export_packages(const char *arg) {
    return print_packages(arg, [&](const std::string &, uci_package *p, std::string &text) {
      return uci_export(ctx, p, text, true, export_names) == UCI_OK;
    });
  }

  int changes(const char *arg) {
    return print_packages(arg, [](const std::string &name, uci_package *p, std::string &text) {
      for (const auto &d : p->saved_delta) uci_delta_format_change(text, name, d);
      return true;
    });
  }
};

int usage(const char *argv0) {
  fprintf(stderr,
          "Usage: %s [<options>] <command> [<arguments>]\n\n"
          "Commands:\n"
          "\texport     [<config>]\n"
          "\tchanges    [<config>]\n"
          "\tcommit     [<config>]\n"
          "\tadd        <config> <section-type>\n"
          "\tadd_list   <config>.<section>.<option>=<string>\n"
          "\tdel_list   <config>.<section>.<option>=<string>\n"
          "\tshow       [<config>[.<section>[.<option>]]]\n"
          "\tget        <config>.<section>[.<option>]\n"
          "\tset        <config>.<section>[.<option>]=<value>\n"
          "\tdelete     <config>.<section>[.<option>]\n"
          "\trename     <config>.<section>[.<option>]=<name>\n"
          "\trevert     <config>[.<section>[.<option>]]\n"
          "\treorder    <config>.<section>=<position>\n",
          argv0);
  return 255;
}

}  // namespace

int main(int argc, char **argv) {
  cli c;
  c.argv0 = argv[0];
  // As the platform's: the lock goes before the rename, and another writer
  // may read the old file in between. The window is held open a little
  // longer than the platform's, so a test meets it in a few commits rather
  // than in hundreds.
  c.ctx.before_rename = [](int locked_fd) {
    flock(locked_fd, LOCK_UN);
    usleep(1000);
  };
  int opt;
  while ((opt = getopt(argc, argv, "c:C:d:p:P:qsSt:Xn")) != -1) {
    switch (opt) {
      case 'c': c.ctx.confdir = optarg; break;
      case 'C': c.ctx.overridedir = optarg; break;
      case 'd': c.delimiter = optarg; break;
      case 'p': uci_add_delta_path(c.ctx, optarg); break;
      case 'P':
        uci_set_savedir(c.ctx, optarg);
        c.commit_disabled = true;
        break;
      case 't': uci_set_savedir(c.ctx, optarg); break;
      case 'q': c.quiet = true; break;
      case 's': c.ctx.strict = true; break;
      case 'S': c.ctx.strict = false; break;
      case 'X': c.real_names = true; break;
      case 'n': c.export_names = true; break;
      default:
        // The platform's tool shows its usage for an unknown option and
        // exits 0 without running the command.
        usage(argv[0]);
        return 0;
    }
  }
  if (optind >= argc) return usage(argv[0]);
  std::string cmd = argv[optind];
  const int nargs = argc - optind - 1;
  const char *arg1 = nargs >= 1 ? argv[optind + 1] : nullptr;
  const char *arg2 = nargs >= 2 ? argv[optind + 2] : nullptr;

  if (cmd == "show" && nargs <= 1) return c.show(arg1);
  if (cmd == "get" && nargs == 1) return c.get(arg1);
  if ((cmd == "set" || cmd == "add_list" || cmd == "del_list" || cmd == "delete" || cmd == "rename" ||
       cmd == "reorder") && nargs == 1)
    return c.modify(cmd, arg1);
  if (cmd == "add" && nargs == 2) return c.add(arg1, arg2);
  if (cmd == "commit" && nargs <= 1) return c.commit(arg1);
  if (cmd == "revert" && nargs == 1) return c.revert(arg1);
  if (cmd == "export" && nargs <= 1) return c.export_packages(arg1);
  if (cmd == "changes" && nargs <= 1) return c.changes(arg1);
  return usage(argv[0]);
}
