// The temporary sing-box of DNS probes and the DNS benchmark: a short-lived
// second engine started directly in its own work directory, ready when every
// listener port listens, and stopped only after an identity check (program
// "sing-box", command line "run" and the work directory), so a reused pid or
// a foreign sing-box is never signalled.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <atomic>
#include <string>

struct dns_temp_singbox {
  pid_t pid = -1;
  std::string work_dir;
};

constexpr int DNS_TEMP_SINGBOX_NOT_READY = -110;  // alive, but not ready within the start time-out

// Time-outs in milliseconds, read on every use: settings
// timeout_dns_bootstrap_probe_start (s, default 3, 2..5) and _stop (default 1, 1..5).
int dns_temp_singbox_start_timeout_ms();
int dns_temp_singbox_stop_timeout_ms();

// Stops a leftover of the directory, recreates it (0700), writes config.json
// and starts "sing-box run -C dir -D dir" (dies with the daemon; GOMEMLIMIT
// when memory_limit is given), then waits until it runs and every port
// listens on the address. 0 ready, DNS_TEMP_SINGBOX_NOT_READY, or -1 (the
// directory removed unless a process is left to stop). pid_slot, when given,
// holds the pid while it runs and -1 afterwards.
int dns_temp_singbox_start(dns_temp_singbox *record, json_object *config, const char *work_dir, const char *listen,
                           const int *ports, size_t port_count, const char *memory_limit,
                           std::atomic<pid_t> *pid_slot);
// 1 when the pid is no temporary sing-box of the directory (any more); 0 when
// it could not be stopped or belongs to another live program.
int dns_temp_singbox_stop(pid_t pid, const char *work_dir, int timeout_ms);
// SIGKILL after the identity check; 1 killed or gone, 0 refused.
int dns_temp_singbox_kill(pid_t pid, const char *work_dir);
// Stops the process and removes the directory (kept when the stop failed).
void dns_temp_singbox_cleanup(dns_temp_singbox *record);
