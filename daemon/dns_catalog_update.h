// The DNS catalog update (reload kind 0x1000): downloads the service API's
// current catalogs and merges them into /etc/kestrelix/dns-main.json and
// dns-bootstrap.json as a pair, keeping local entries; when the second write
// fails the first is rolled back.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <functional>
#include <string>

// The whole run; 0 (also when nothing changed) or -1.
int dns_catalog_update_run();

// The merge-and-write half on a downloaded reply body; 0 or -1. Logs as the
// run does from the reply check on.
int dns_catalog_update_apply(const std::string &body);

// Merges a downloaded catalog object into the file at path: previous holds
// the file's text (has_previous false when it did not exist), merged the
// result, changed whether they differ as JSON values. 0 or -1.
int dns_catalog_merge_file(json_object *catalog, const char *path, std::string &previous, bool &has_previous,
                           std::string &merged, bool &changed);

// Test seam: the atomic file writer the update uses (nullptr restores the real one).
using dns_catalog_writer_fn = std::function<int(const char *path, const std::string &text, mode_t mode)>;
void dns_catalog_update_set_writer(dns_catalog_writer_fn writer);
