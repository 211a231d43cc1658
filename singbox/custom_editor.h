// The custom sing-box fragment editor of the web interface: the work of its
// seven bus methods over the fragment directory. Status answers at once; the
// daemon runs the other six for its deferred requests on one worker, in
// arrival order, so saves and deletes never overlap.
#pragma once

#include <string>

#include "platform/json_ptr.h"

enum custom_editor_op {
  CUSTOM_EDITOR_FILES = 0,
  CUSTOM_EDITOR_GET,
  CUSTOM_EDITOR_GENERATE,
  CUSTOM_EDITOR_VALIDATE,
  CUSTOM_EDITOR_SAVE,
  CUSTOM_EDITOR_DELETE,
};

// One request: `name`/`content` for get, validate, save and delete; `kind`
// for generate.
struct custom_editor_request {
  int op = CUSTOM_EDITOR_FILES;
  std::string name;
  std::string content;
  bool has_content = false;
  std::string kind;
};

// The reply of custom_editor_status; none when out of memory.
json_ptr custom_editor_status_reply();
// The reply of one deferred request: `ok` true with the operation's members,
// or `ok` false with `code` and `error`; none when out of memory.
json_ptr custom_editor_run(const custom_editor_request &rec);
