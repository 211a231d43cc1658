// Control of the main sing-box process, the engine that runs the generated
// configuration in /tmp/kestrelix/sing-box.d: finding it, ownership, launch
// with its environment and memory limits, port readiness and the
// identity-checked stop. The daemon is its only manager; callers serialise
// changes of the live runtime through the config apply lock.
#pragma once

#include <sys/types.h>

#include "apply/singbox_part_fingerprints.h"
#include "config/config_record.h"
#include "core/singbox_binary.h"  // singbox_binary_path, singbox_check_timeout_ms

// The main instance's identity: program "sing-box" whose command line holds
// the configuration directory (under the environment root) and "run".
constexpr const char *SINGBOX_PROCESS_NAME = "sing-box";
constexpr const char *SINGBOX_PROCESS_KEY = "sing_box";
constexpr const char *SINGBOX_WORK_DIR = "/tmp/kestrelix";
constexpr const char *SINGBOX_CGROUP_DIR = "/sys/fs/cgroup/kestrelix-sing-box";
// The engine's standard error (its whole log while that does not go to the
// system logger), made anew by each launch, read only for the last line of
// an engine that exited, removed by the stop.
constexpr const char *SINGBOX_ERRORS_FILE = "/tmp/kestrelix/sing-box.stderr";
constexpr int SINGBOX_LEFTOVER_STOP_TIMEOUT_MS = 1000;

// 1 when the recorded pid is alive and still the main sing-box, else 0.
int singbox_is_running();
// 1 when `pid` is alive and the main sing-box, else 0 (the check above
// for a pid the caller already read from the record).
int singbox_pid_is_main(int pid);
// The recorded pid when singbox_is_running() gives 1, else 0.
int singbox_get_pid();
// > 0 the owned pid (possibly adopted by identity), 0 none runs, -1 the
// ownership cannot be established (several instances, unsaved record, scan
// failure).
int singbox_recover_ownership();
// The pid of a sing-box started by the package's own init script (> 0), 0
// none, -1 when the process enumeration fails. Never adopted.
int singbox_find_foreign_instance();

// Starts the main sing-box (only when none remains) and tracks it. `config`
// may be null: no memory options, logging off, QUIC GSO from UCI. The new
// pid, or -1 with every leftover stopped and the record deleted.
int launch_singbox(const config_record *config);
// The same with the process settings given as they stand.
int launch_singbox(const singbox_runtime_globals &launch);
// 0 once the process is alive, the TCP port listens (or port <= 0) and the
// pid is still the tracked one; -1 when it died, the time ran out (on the
// environment clock), the tracked pid changed or the daemon's stop was
// requested.
int wait_for_process_and_port(pid_t pid, int port, int timeout_ms);
// Stops every main-identity process (tracked or not) and deletes the
// record; the deletion's result (0 or -1).
int singbox_stop(int timeout_ms);
// SIGTERM, up to `timeout_ms` for it to go, then SIGKILL. Each signal goes
// only to a process that still verifies as the main sing-box, so a pid reused
// meanwhile is never hit.
void singbox_stop_pid(pid_t pid, int timeout_ms);

// Empties the errors file, so that it holds what the engine wrote since the
// last call rather than all it wrote in its life. Never through a link.
void singbox_errors_trim();

// Memory limits of the launched process in its cgroup-v2 directory. A limit
// that is not set is written as "max", so a limit removed from the
// configuration is really lifted. Failures are logged and ignored.
void singbox_apply_cgroup_limits(pid_t pid, const singbox_runtime_globals &launch);

// settings.timeout_singbox_kill (1..30 s, default 5) in milliseconds.
int singbox_kill_timeout_ms();
// 1 when the pid is positive, exists and is not a zombie.
int singbox_pid_alive(pid_t pid);
// 0 when /proc/<pid>/status says the state is 'Z', else 1 (a missing file
// counts as alive unless the pid does not exist).
int proc_pid_not_zombie(pid_t pid);
