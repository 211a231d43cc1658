// An engine's configuration document written to its file, the same way for
// the sing-box and the xray configurations.
#pragma once

#include <json-c/json.h>

// Pretty, spaced, "/" unescaped, one final newline, mode 0600; written to a
// temporary file of its own beside the path (created exclusively, never
// through a link), synced and renamed over the path. 0 or -1; a failure
// leaves the previous file and no temporary file.
int sing_box_config_save_to_file(json_object *config, const char *path);
