// Runtime failover that leans on xray: switched off for the apply when its
// xray-routed backups got no ready bridge or the section's chain cannot be
// expressed in xray; the bridge reset when the staged xray path is given up;
// and the xray version parser with the version-cache check.
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "xray/xray_bridge_runtime.h"

#include <ctime>
#include <sys/stat.h>

void xray_validate_failover(const section_record *section, section_build &b);
// 1 when it disabled the section's runtime failover.
int xray_check_failover_backup(const section_record *section, section_build &b);
// 1 when any section changed.
int xray_disable_unavailable_failover(const config_record *config, apply_build &build);
void xray_bridges_reset(const config_record *config, apply_build &build);
// "Xray 26.3.27 (...)", "v1.8.24": 0 with the three numbers, else -1.
int xray_parse_version(const char *text, int *major, int *minor, int *patch);
// 1 when the record still describes this program file and is current.
int xray_version_cache_valid(const xray_version_cache *record, const char *path, const struct stat *st, time_t now);
// The built-in checks of the parser and the cache: 0 pass, -1 fail.
int selftests_xray_version_cache();
