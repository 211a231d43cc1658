// The DNS catalog update (reload kind 0x1000): downloads the service API's
// current catalogs and merges them into /etc/kestrelix/dns-main.json and
// dns-bootstrap.json as a pair, keeping local entries; when the second write
// fails the first is rolled back.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <string>

#include "platform/function_ref.h"

// The whole run; 0 (also when nothing changed) or -1.
int dns_catalog_update_run();

// How the update writes a catalog file: file_write_atomic's result.
using dns_catalog_writer_fn = function_ref<int(const char *path, const std::string &text, mode_t mode)>;
// The atomic file writer of the real run.
int dns_catalog_update_write_file(const char *path, const std::string &text, mode_t mode);

// The merge-and-write half on a downloaded reply body, writing through
// write_file; 0 or -1. Logs as the run does from the reply check on.
int dns_catalog_update_apply(const std::string &body,
                             dns_catalog_writer_fn write_file = dns_catalog_update_write_file);

// Merges a downloaded catalog object into the file at path: previous holds
// the file's text (has_previous false when it did not exist), merged the
// result, changed whether they differ as JSON values. 0 or -1.
int dns_catalog_merge_file(json_object *catalog, const char *path, std::string &previous, bool &has_previous,
                           std::string &merged, bool &changed);
