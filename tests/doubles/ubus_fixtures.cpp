// Serves fixed bus objects for tests, the way procd serves `system` and netifd
// serves `network.interface.<name>`: every DIR/<path>.json registers the
// object <path>, and each member of that file is one method of it.
//
//   ubus_fixtures [-s SOCKET] DIR
//
// Prints "ready" on standard output once every object is published, then
// serves until killed; after a broker restart it reconnects every second and
// publishes the objects again.
//
// A method's value is either the reply itself (a JSON object, status 0), or
// an envelope, recognised by its "@" keys:
//   "@reply":    the reply object (none: the call answers without data)
//   "@status":   the status to answer (default 0)
//   "@delay_ms": answer that much later (a deferred reply)
//   "@args":     {"name": "string"|"int32"|"int64"|"int16"|"bool"|"double"|
//                 "table"|"array"|"unspec"} the published argument policy
//   "@echo":     true: the reply is the call's own arguments
//   "@match":    argument name; then "@cases" {"value": reply or envelope},
//                "@missing" (argument absent, default {"@status": 2}) and
//                "@unknown" (no case matches, default {"@status": 4})
// Example: system.json = {"board": {"kernel": "6.6.110", ...}}.
//
// As netifd does, the fixtures of network.interface.<name> also give the
// aggregate object network.interface: `dump` answers
// {"interface": [{"interface": "<name>", <its status>...}, ...]} in name
// order, and `status` {"interface": "<name>"} that interface's status (4
// for an unknown name, 2 without one), unless network.interface.json
// answers these methods itself. An interface whose status is an envelope
// is listed by its "@reply"; one without a plain reply is left out.
#include <dirent.h>
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "platform/loop.h"
#include "platform/ubus_client.h"

namespace {

struct fixture_object : ubus_object {
  std::string path;
  json_ptr doc;
  std::vector<std::string> method_names;
  std::vector<std::vector<std::string>> arg_names;
  std::vector<std::vector<blobmsg_policy>> policies;
  std::vector<ubus_method> method_table;
  ubus_object_type object_type;
};

struct delayed_reply : uloop_timeout {
  ubus_context *ctx = nullptr;
  ubus_request_data req;
  blob_buf reply;
  bool has_reply = false;
  int status = 0;
};

std::list<std::unique_ptr<delayed_reply>> g_delayed;
std::vector<std::unique_ptr<fixture_object>> g_objects;

bool is_envelope(json_object *v) {
  if (!v || json_object_get_type(v) != json_type_object) return false;
  json_object_object_foreach(v, key, val) {
    (void)val;
    if (key[0] == '@') return true;
  }
  return false;
}

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (obj && json_object_get_type(obj) == json_type_object && json_object_object_get_ex(obj, key, &v)) return v;
  return nullptr;
}

blobmsg_type type_of_word(const char *w) {
  static const struct {
    const char *word;
    blobmsg_type type;
  } words[] = {{"string", BLOBMSG_TYPE_STRING}, {"int32", BLOBMSG_TYPE_INT32}, {"int64", BLOBMSG_TYPE_INT64},
               {"int16", BLOBMSG_TYPE_INT16},   {"bool", BLOBMSG_TYPE_BOOL},   {"double", BLOBMSG_TYPE_DOUBLE},
               {"table", BLOBMSG_TYPE_TABLE},   {"array", BLOBMSG_TYPE_ARRAY}, {"unspec", BLOBMSG_TYPE_UNSPEC}};
  for (const auto &e : words) {
    if (strcmp(e.word, w) == 0) return e.type;
  }
  return BLOBMSG_TYPE_UNSPEC;
}

// The argument value as text, for matching against "@cases".
std::string arg_text(const blob_attr *a) {
  if (blobmsg_type_of(a) == BLOBMSG_TYPE_STRING) return blobmsg_get_string(a);
  bool ok = false;
  json_ptr v = blobmsg_value_to_json(a, &ok);
  return v ? json_object_get_string(v.get()) : "null";
}

// Picks the envelope that answers this call.
json_object *resolve(json_object *reply_rule, const blob_attr *msg, int *status) {
  *status = 0;
  if (!is_envelope(reply_rule)) return reply_rule;
  json_object *match = member(reply_rule, "@match");
  if (!match) return reply_rule;
  const char *arg = json_object_get_string(match);
  const blob_attr *found = nullptr;
  for (const blob_attr *c : blob_children(msg)) {
    if (strcmp(blobmsg_name(c), arg) == 0) found = c;
  }
  json_object *next = nullptr;
  if (!found) {
    next = member(reply_rule, "@missing");
    if (!next) *status = UBUS_STATUS_INVALID_ARGUMENT;
  } else {
    next = member(member(reply_rule, "@cases"), arg_text(found).c_str());
    if (!next) {
      next = member(reply_rule, "@unknown");
      if (!next) *status = UBUS_STATUS_NOT_FOUND;
    }
  }
  if (!next) return nullptr;
  return resolve(next, msg, status);
}

void delayed_fire(uloop_timeout *t) {
  auto *d = static_cast<delayed_reply *>(t);
  if (d->has_reply) ubus_send_reply(d->ctx, &d->req, d->reply.head());
  ubus_complete_deferred_request(d->ctx, &d->req, d->status);
  g_delayed.remove_if([d](const std::unique_ptr<delayed_reply> &p) { return p.get() == d; });
}

int handle(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method, const blob_attr *msg) {
  auto *fo = static_cast<fixture_object *>(obj);
  json_object *reply_rule = member(fo->doc.get(), method);
  if (!reply_rule) return UBUS_STATUS_METHOD_NOT_FOUND;
  int status = 0;
  json_object *env = resolve(reply_rule, msg, &status);
  if (!env) return status;

  blob_buf reply;
  blobmsg_buf_init(&reply);
  bool has_reply = false;
  if (!is_envelope(env)) {
    has_reply = blobmsg_add_object(&reply, env);
  } else {
    if (json_object *s = member(env, "@status")) status = json_object_get_int(s);
    if (json_object *echo = member(env, "@echo"); echo && json_object_get_boolean(echo)) {
      for (const blob_attr *c : blob_children(msg)) blob_put_raw(&reply, c);
      has_reply = true;
    } else if (json_object *r = member(env, "@reply")) {
      has_reply = blobmsg_add_object(&reply, r);
    }
    if (json_object *delay = member(env, "@delay_ms")) {
      auto d = std::make_unique<delayed_reply>();
      d->ctx = ctx;
      d->reply = std::move(reply);
      d->has_reply = has_reply;
      d->status = status;
      d->cb = delayed_fire;
      ubus_defer_request(ctx, req, &d->req);
      uloop_timeout_set(d.get(), json_object_get_int(delay));
      g_delayed.push_back(std::move(d));
      return 0;
    }
  }
  if (has_reply) ubus_send_reply(ctx, req, reply.head());
  return status;
}

json_ptr read_doc(const std::string &dir, const std::string &file) {
  std::string full = dir + "/" + file;
  json_ptr doc(json_object_from_file(full.c_str()));
  if (!doc || json_object_get_type(doc.get()) != json_type_object) {
    fprintf(stderr, "ubus_fixtures: %s is not a JSON object\n", full.c_str());
    return nullptr;
  }
  return doc;
}

std::unique_ptr<fixture_object> make_object(const std::string &path, json_ptr doc) {
  auto fo = std::make_unique<fixture_object>();
  fo->path = path;
  fo->doc = std::move(doc);
  json_object_object_foreach(fo->doc.get(), name, reply_rule) {
    fo->method_names.push_back(name);
    std::vector<std::string> args;
    std::vector<blobmsg_policy> policy;
    if (json_object *arglist = member(reply_rule, "@args")) {
      json_object_object_foreach(arglist, arg, type) {
        args.push_back(arg);
        policy.push_back({nullptr, type_of_word(json_object_get_string(type))});
      }
    }
    fo->arg_names.push_back(std::move(args));
    fo->policies.push_back(std::move(policy));
  }
  // Names are pointed at only once every vector has its final size.
  for (size_t i = 0; i < fo->method_names.size(); i++) {
    for (size_t j = 0; j < fo->policies[i].size(); j++) fo->policies[i][j].name = fo->arg_names[i][j].c_str();
    ubus_method m;
    m.name = fo->method_names[i].c_str();
    m.handler = handle;
    m.policy = fo->policies[i].data();
    m.n_policy = static_cast<int>(fo->policies[i].size());
    fo->method_table.push_back(std::move(m));
  }
  fo->name = fo->path.c_str();
  fo->object_type.name = fo->name;
  fo->object_type.methods = fo->method_table.data();
  fo->object_type.n_methods = static_cast<int>(fo->method_table.size());
  fo->type = &fo->object_type;
  fo->methods = fo->method_table.data();
  fo->n_methods = fo->object_type.n_methods;
  return fo;
}

// The fixture documents by object path, in path order.
using fixture_docs = std::vector<std::pair<std::string, json_ptr>>;

// The plain status reply of an interface fixture, or none.
json_object *plain_status(json_object *doc) {
  json_object *status = member(doc, "status");
  if (!is_envelope(status)) return status && json_object_is_type(status, json_type_object) ? status : nullptr;
  return member(status, "@match") ? nullptr : member(status, "@reply");
}

// netifd's aggregate object, from the interface fixtures (see the top).
void add_interface_aggregate(fixture_docs &docs) {
  static const std::string kPrefix = "network.interface.";
  json_ptr dump(json_object_new_array()), cases(json_object_new_object());
  for (const auto &[path, doc] : docs) {
    json_object *status = path.rfind(kPrefix, 0) == 0 ? plain_status(doc.get()) : nullptr;
    if (!status) continue;
    const std::string name = path.substr(kPrefix.size());
    json_object *entry = json_object_new_object();
    json_object_object_add(entry, "interface", json_object_new_string(name.c_str()));
    json_object_object_foreach(status, key, value) json_object_object_add(entry, key, json_object_get(value));
    json_object_array_add(dump.get(), entry);
    json_object_object_add(cases.get(), name.c_str(), json_object_get(status));
  }
  if (json_object_array_length(dump.get()) == 0) return;
  const std::string path = "network.interface";
  auto aggregate =
      std::lower_bound(docs.begin(), docs.end(), path, [](const auto &d, const std::string &p) { return d.first < p; });
  if (aggregate == docs.end() || aggregate->first != path)
    aggregate = docs.emplace(aggregate, path, json_ptr(json_object_new_object()));
  json_object *methods = aggregate->second.get();
  if (!member(methods, "dump")) {
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "interface", dump.release());
    json_object_object_add(methods, "dump", reply);
  }
  if (!member(methods, "status")) {
    json_ptr rule = json_ptr(json_tokener_parse(R"({"@args": {"interface": "string"}, "@match": "interface"})"));
    json_object_object_add(rule.get(), "@cases", cases.release());
    json_object_object_add(methods, "status", rule.release());
  }
}

bool g_announced = false;

// Runs after every (re)connect: a reconnect has published the objects
// again already; the first connect publishes them here.
void connected(ubus_context *ctx) {
  for (auto &o : g_objects) {
    if (!o->id && ubus_add_object(ctx, o.get()) != UBUS_STATUS_OK)
      fprintf(stderr, "ubus_fixtures: could not publish %s\n", o->path.c_str());
  }
  if (!g_announced) {
    g_announced = true;
    printf("ready\n");
    fflush(stdout);
  }
}

} // namespace

int main(int argc, char **argv) {
  const char *socket_path = nullptr;
  int ch;
  while ((ch = getopt(argc, argv, "s:")) != -1) {
    if (ch != 's') {
      fprintf(stderr, "Usage: %s [-s <socket>] <fixture-dir>\n", argv[0]);
      return 1;
    }
    socket_path = optarg;
  }
  if (optind + 1 != argc) {
    fprintf(stderr, "Usage: %s [-s <socket>] <fixture-dir>\n", argv[0]);
    return 1;
  }
  std::string dir = argv[optind];
  std::vector<std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) files.push_back(n);
    }
    closedir(d);
  } else {
    perror("ubus_fixtures: fixture directory");
    return 1;
  }
  std::sort(files.begin(), files.end());
  fixture_docs docs;
  for (const std::string &f : files) {
    json_ptr doc = read_doc(dir, f);
    if (!doc) return 1;
    docs.emplace_back(f.substr(0, f.size() - 5), std::move(doc));
  }
  std::sort(docs.begin(), docs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  add_interface_aggregate(docs);
  for (auto &[path, doc] : docs) g_objects.push_back(make_object(path, std::move(doc)));
  signal(SIGPIPE, SIG_IGN);
  if (uloop_init() != 0) return 1;
  auto conn = std::make_unique<ubus_auto_conn>();
  if (socket_path) conn->path = socket_path;
  conn->connected_cb = connected;
  ubus_auto_connect(conn.get());
  uloop_run();
  return 0;
}
