// The health worker: one check cycle on its own thread, started by the
// health timer (periodic runs) and once after every apply (the post-reload
// check). It decides on recovery only through requests to the daemon
// (reload reasons and causes), runtime markers and incidents, and publishes
// a one-line summary that the bus method `status` shows as `last_health`.
#pragma once

#include <cstdint>
#include <string>

struct health_worker_start_t {
  uint32_t generation = 0;
  int post_reload = 0;
};

// Thread body; takes (and frees) a heap health_worker_start_t. Ends with the
// finish hook of its generation on every path.
void *health_worker_main(void *arg);

// Reads the health settings of kestrelix.settings (ping targets, time-outs).
void health_load_config();

// The published summary ("" before the first run); readers never lock.
std::string health_summary_read();
void health_summary_publish(const std::string &text);

// A DNS verification that an HTTP failure asked for cannot be served while
// the configuration is invalid: with the config_invalid marker set, a
// pending request is dropped. 1 when one was dropped, else 0.
int health_discard_curl_verification();

// What a run found sing-box stopped by the user with it running again does:
// the recovery markers go and health resumes.
void health_resume_actions();
