// The built document cut into one file per top-level member (00-log.json ..
// 40-route.json), the user's fragments copied beside them as
// "50-custom-<name>" and the one-outbound directory of single checks.
#pragma once

#include "platform/json_ptr.h"
#include "singbox/singbox_config_model.h"

// Each part a new object holding the document's member under its own name,
// or none when the document lacks it.
struct split_config_t {
  json_ptr log;
  json_ptr experimental;
  json_ptr ntp;
  json_ptr dns;
  json_ptr inbounds;
  json_ptr outbounds;
  json_ptr route;
};

// Takes the document; none (ERR) when the record cannot be had.
split_config_t *split_config_from_document(json_ptr document);
void split_config_free(split_config_t *split);
// Clears the directory's JSON files and writes the parts in file order (ntp
// only when present); 0, or -1 at the first failure.
int split_config_save(const split_config_t *split, const char *dir);
// Unlinks every "*.json" entry (name longer than ".json") of the directory.
void split_config_remove_json_files(const char *dir);
// Copies the regular "*.json" files of the custom directory into the config
// directory as "50-custom-<name>" (0600). The number copied, 0 when the
// custom directory is missing, -1 when any copy failed.
int split_config_copy_custom_files(const char *custom_dir, const char *config_dir);
// The directory holding only 30-outbounds.json with a copy of the outbound.
int split_config_save_single_outbound(const char *dir, json_object *outbound);
