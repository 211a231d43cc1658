// Checks ahead of the per-proxy checks. The outbounds a build will ask the
// per-proxy check about are rendered under one neutral tag; those the
// validated-config cache does not know yet are checked together in one
// sing-box run (cut in halves only when it fails), and each one that passes
// is remembered under its neutral text. One run holds them all: the check of
// the whole configuration that follows builds every outbound too, so smaller
// runs would bound no memory, only add process starts. sing-box judges one
// outbound alone without regard to its tag, so the per-proxy check of the
// same outbound (under its real tag) finds the neutral text and does not run
// sing-box again. Refusals are never decided here: an outbound a batch did
// not pass is checked alone by the per-proxy path, which gives its reason
// and its log lines.
#pragma once

#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/config_record.h"

// The batch's own configuration directory (its files hold credentials).
inline constexpr const char *SINGBOX_BATCH_CHECK_DIR = "/tmp/kestrelix/singbox_batch_check";

struct singbox_batch_stats {
  size_t outbounds = 0;  // distinct neutral texts the cache did not know
  int processes = 0;     // sing-box runs made
  size_t passed = 0;     // texts remembered as accepted
};

// Batch-checks the neutral texts with the program; stores what passes in
// the validated-config cache. Stops early when the daemon is shutting down.
singbox_batch_stats singbox_batch_check_texts(const std::string &program, const std::vector<std::string> &texts);

// Every proxy of the enabled sections (and of `extra` when it lies outside
// the configuration) that sing-box will carry, rendered under the neutral
// tag and batch-checked with the installed sing-box.
singbox_batch_stats singbox_batch_precheck(const config_record *config, apply_build &build, standalone_section *extra);
