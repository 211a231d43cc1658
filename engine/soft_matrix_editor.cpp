// The soft matrix editor: replies and the file work of its requests.
#include "engine/soft_matrix_editor.h"

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "engine/decision_subjects.h"
#include "platform/unique_fd.h"
#include "proxy/proxy_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kModule = "soft_matrix_editor";

std::mutex g_file_mutex;

void add_string(json_object *o, const char *key, const char *value) {
  json_object_object_add(o, key, json_object_new_string(value ? value : ""));
}
void add_bool(json_object *o, const char *key, bool value) { json_object_object_add(o, key, json_object_new_boolean(value)); }

json_object *string_array(std::initializer_list<const char *> items) {
  json_object *a = json_object_new_array();
  for (const char *s : items) json_object_array_add(a, json_object_new_string(s));
  return a;
}

void add_diagnostics(json_object *reply, bool valid, const SoftMatrixIssue &issue) {
  json_object *list = json_object_new_array();
  if (issue.code[0] || issue.message[0]) {
    json_object *entry = json_object_new_object();
    add_string(entry, "severity", valid ? "warning" : "error");
    add_string(entry, "code", issue.code[0] ? issue.code : "invalid_document");
    add_string(entry, "path", issue.path[0] ? issue.path : "$");
    add_string(entry, "detail", issue.message[0] ? issue.message : "Invalid matrix document");
    json_object_array_add(list, entry);
  }
  json_object_object_add(reply, "diagnostics", list);
}

json_ptr error_with(const char *code, const char *detail, const SoftMatrixIssue &issue) {
  json_ptr reply = soft_matrix_error_reply(code, detail);
  add_diagnostics(reply.get(), false, issue);
  return reply;
}

bool validate(const std::string &content, SoftMatrixIssue *issue, uint32_t kind) {
  return proxy_soft_matrix_validate_text(content.data(), content.size(), kind, issue) == 1;
}

uint32_t kind_of(const SoftMatrixDescriptor &d) { return d.routing ? SOFT_MATRIX_ROUTING : SOFT_MATRIX_DECISION; }

json_ptr do_get(const SoftMatrixDescriptor &d) {
  SoftMatrixIssue issue;
  std::string content, revision, applied;
  size_t length = 0;
  bool enabled = false;
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    rc = soft_matrix_read_document(d, &content, &length, &revision, &issue, &enabled);
    if (rc != SOFT_MATRIX_READ_ABSENT && rc != SOFT_MATRIX_READ_ERROR && !enabled) revision = "disabled";
    applied = soft_matrix_applied_revision(d);
  }
  if (rc == SOFT_MATRIX_READ_ERROR)
    return error_with(issue.code[0] ? issue.code : "read_failed",
                      issue.message[0] ? issue.message : "Failed to read the matrix file", issue);
  bool valid;
  if (rc == SOFT_MATRIX_READ_OK)
    valid = validate(content, &issue, kind_of(d));
  else
    valid = rc == SOFT_MATRIX_READ_ABSENT;
  json_ptr reply(json_object_new_object());
  add_bool(reply.get(), "success", true);
  add_bool(reply.get(), "exists", rc != SOFT_MATRIX_READ_ABSENT);
  add_bool(reply.get(), "enabled", enabled);
  add_string(reply.get(), "content", rc == SOFT_MATRIX_READ_OK ? content.c_str() : "");
  add_string(reply.get(), "revision", revision.c_str());
  add_string(reply.get(), "current_revision", revision.c_str());
  add_string(reply.get(), "applied_revision", applied.c_str());
  add_bool(reply.get(), "pending_apply", applied.empty() || applied != revision);
  add_bool(reply.get(), "valid", valid);
  add_diagnostics(reply.get(), valid, issue);
  return reply;
}

json_ptr do_validate(const SoftMatrixDescriptor &d, const std::string &content) {
  SoftMatrixIssue issue;
  bool valid = validate(content, &issue, kind_of(d));
  json_ptr reply(json_object_new_object());
  add_bool(reply.get(), "success", true);
  add_bool(reply.get(), "valid", valid);
  add_diagnostics(reply.get(), valid, issue);
  return reply;
}

// Replaces the file; an empty text on success. A failed directory sync after
// the rename leaves the new file in place: that is a warning, not a failure.
std::string write_matrix(const std::string &path, const std::string &content, bool *replaced, std::string *warning) {
  char message[600];
  *replaced = false;
  const std::string dir = env_path("/etc/kestrelix");
  if (mkdir_p(dir.c_str(), 0755) != 0) {
    std::snprintf(message, sizeof message, "Failed to create /etc/kestrelix: %s", std::strerror(errno));
    return message;
  }
  if (file_write_atomic(path.c_str(), content, 0644) != 0) {
    std::snprintf(message, sizeof message, "Failed to replace %s: %s", path.c_str(), std::strerror(errno));
    return message;
  }
  *replaced = true;
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) {
    std::snprintf(message, sizeof message, "Saved %s but failed to sync /etc/kestrelix: %s", path.c_str(),
                  std::strerror(errno));
    *warning = message;
  }
  return std::string();
}

json_ptr do_set(const SoftMatrixDescriptor &d, const std::string &content) {
  SoftMatrixIssue checked;
  if (!validate(content, &checked, kind_of(d)))
    return error_with("validation_failed", checked.message[0] ? checked.message : "Matrix validation failed", checked);
  std::unique_lock<std::mutex> lock(g_file_mutex);
  SoftMatrixIssue current_issue;
  std::string current;
  size_t length = 0;
  bool enabled = false;
  int rc = soft_matrix_read_document(d, &current, &length, nullptr, &current_issue, &enabled);
  if (rc == SOFT_MATRIX_READ_ERROR) {
    lock.unlock();
    return error_with(current_issue.code[0] ? current_issue.code : "read_failed",
                      current_issue.message[0] ? current_issue.message : "Failed to read the current matrix",
                      current_issue);
  }
  const bool mutated = rc != SOFT_MATRIX_READ_OK || current != content;
  std::string warning;
  if (mutated) {
    bool replaced = false;
    std::string failure = write_matrix(env_path(d.default_path), content, &replaced, &warning);
    if (replaced) proxy_soft_matrix_drop_cache();
    if (!failure.empty()) {
      lock.unlock();
      return soft_matrix_error_reply("write_failed", failure.c_str());
    }
  }
  const std::string revision = enabled ? soft_matrix_revision(content.data(), content.size()) : "disabled";
  lock.unlock();
  if (mutated) logger_log(LOG_LEVEL_INFO, kModule, "Soft %s matrix saved", d.kind);
  json_ptr reply(json_object_new_object());
  add_bool(reply.get(), "success", true);
  add_bool(reply.get(), "mutated", mutated);
  add_bool(reply.get(), "enabled", enabled);
  add_string(reply.get(), "revision", revision.c_str());
  add_diagnostics(reply.get(), true, checked);
  if (!warning.empty()) {
    json_object *entry = json_object_new_object();
    add_string(entry, "severity", "warning");
    add_string(entry, "code", "sync_failed");
    add_string(entry, "path", "$");
    add_string(entry, "detail", warning.c_str());
    json_object *list = nullptr;
    json_object_object_get_ex(reply.get(), "diagnostics", &list);
    json_object_array_add(list, entry);
  }
  return reply;
}

}  // namespace

json_ptr soft_matrix_error_reply(const char *code, const char *detail) {
  json_ptr reply(json_object_new_object());
  add_bool(reply.get(), "success", false);
  add_string(reply.get(), "error", code);
  add_string(reply.get(), "detail", detail);
  json_object *list = json_object_new_array();
  json_object *entry = json_object_new_object();
  add_string(entry, "severity", "error");
  add_string(entry, "code", code);
  add_string(entry, "path", "$");
  add_string(entry, "detail", detail);
  json_object_array_add(list, entry);
  json_object_object_add(reply.get(), "diagnostics", list);
  return reply;
}

json_ptr soft_matrix_editor_catalog() {
  json_ptr reply(json_object_new_object());
  json_object *r = reply.get();
  add_bool(r, "success", true);
  json_object_object_add(r, "schema", json_object_new_int(1));
  json_object_object_add(r, "max_document_size", json_object_new_int(static_cast<int>(SOFT_MATRIX_MAX_BYTES)));
  json_object_object_add(r, "matrix_kinds", string_array({"decision", "routing"}));
  json_object_object_add(r, "match_modes", string_array({"all", "any"}));
  json_object_object_add(r, "operators", string_array({"eq", "in"}));
  json_object_object_add(r, "routing_actions", string_array({"route", "allow_routes", "deny_routes", "prefer_route"}));
  json_object_object_add(r, "decision_actions", string_array({"drop_field", "drop_block", "drop_feature"}));
  json_object_object_add(r, "routes", string_array({"singbox", "xray"}));
  static const char *const scopes[] = {"proxy", "runtime", "route"};
  json_object *facts = json_object_new_array();
  for (const proxy_fact_row &row : proxy_fact_catalog) {
    json_object *f = json_object_new_object();
    add_string(f, "name", row.name);
    add_string(f, "scope", row.scope <= 2 ? scopes[row.scope] : "proxy");
    add_string(f, "value_type", row.value_type == PROXY_FACT_BOOL ? "bool" : "string");
    json_object_array_add(facts, f);
  }
  json_object_object_add(r, "facts", facts);
  json_object *subjects = json_object_new_array();
  for (uint32_t id = 0; id < PROXY_SUBJECT_COUNT; ++id) {
    const DecisionSubject *s = proxy_subject_get(id);
    json_object *o = json_object_new_object();
    add_string(o, "name", s->name);
    add_string(o, "kind", proxy_subject_kind_name(s->kind));
    json_object_array_add(subjects, o);
  }
  json_object_object_add(r, "subjects", subjects);
  return reply;
}

json_ptr soft_matrix_editor_work(uint32_t operation, const SoftMatrixDescriptor &d, const std::string &content) {
  json_ptr reply;
  switch (operation) {
    case SOFT_MATRIX_OP_VALIDATE: reply = do_validate(d, content); break;
    case SOFT_MATRIX_OP_SET: reply = do_set(d, content); break;
    case SOFT_MATRIX_OP_GET: reply = do_get(d); break;
    default: reply = soft_matrix_error_reply("internal_error", "Unknown matrix worker operation"); break;
  }
  // The next item may run on another thread.
  kx_uci_free_context();
  return reply;
}

std::mutex &soft_matrix_editor_file_mutex() { return g_file_mutex; }
